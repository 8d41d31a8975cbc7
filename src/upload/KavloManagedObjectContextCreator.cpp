/*
 * Builds the store stack from the bottom up on demand: asking for the context asks for the store,
 * which asks for the model, and each part is kept in a member once made. GetFromFile sets the
 * values the parts are built from, so it comes before the other getters. Nothing here locks, so
 * calls from several threads need their own ordering.
 */
#include "upload/KavloManagedObjectContextCreator.h"

#include "platform/Environment.h"
#include "platform/Log.h"

namespace kavlo {

namespace store = platform::store;

std::shared_ptr<store::Context> KavloManagedObjectContextCreator::GetFromFile(const std::string& fileName,
                                                                              const std::string& model,
                                                                              bool concurrent) {
    // The new values reach only parts not built yet: once a context exists it is returned as it
    // stands, whatever is passed here.
    fileName_ = fileName;
    modelName_ = model;
    concurrent_ = concurrent;
    return managedObjectContext();
}

std::string KavloManagedObjectContextCreator::persistentStorePath() const {
    return platform::Sandbox::documents() + "/" + fileName_;
}

std::shared_ptr<const store::Model> KavloManagedObjectContextCreator::managedObjectModel() {
    if (!model_) model_ = store::Model::named(modelName_);
    return model_;
}

std::shared_ptr<store::Store> KavloManagedObjectContextCreator::persistentStoreCoordinator() {
    if (coordinator_) return coordinator_;
    auto model = managedObjectModel();
    // Every store this builder makes starts from the same seed (the file is copied only when missing).
    auto opened = store::Store::open(persistentStorePath(), model, {.seedResource = kSeedResource});
    // A failed open leaves coordinator_ empty, so the next call tries again, with the model
    // already kept.
    if (!opened) {
        KSYSLOG("{} Persistence fail - 1", __func__);
        return nullptr;
    }
    coordinator_ = *opened;
    return coordinator_;
}

std::shared_ptr<store::Context> KavloManagedObjectContextCreator::managedObjectContext() {
    if (context_) return context_;
    auto coordinator = persistentStoreCoordinator();
    if (!coordinator) return nullptr;
    context_ =
        store::Context::make(coordinator, concurrent_ ? store::Context::Kind::Private : store::Context::Kind::Main,
                             "KavloManagedObjectContextCreator");
    return context_;
}

}  // namespace kavlo
