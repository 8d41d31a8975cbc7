#pragma once
// The model of the main store: the remote tree, shared folders, searches and the
// download cache's index. Entities of the main store made elsewhere join the list in
// MainStore.cpp.
#include <memory>

#include "platform/store/Store.h"

namespace kavlo {

std::shared_ptr<const platform::store::Model> mainStoreModel();

}  // namespace kavlo
