#pragma once
// Builds a store stack (model, store, context) for a store file in Documents and a model
// name, seeding a missing store file from the resource "KAVLO_SQLLITE_DATABASE_NAME_AU_S.db".
// Each part is built on first use.
#include <memory>
#include <string>

#include "platform/store/Store.h"

namespace kavlo {

class KavloManagedObjectContextCreator {
public:
    // Keeps the three values and answers the context (none when the store cannot be opened).
    std::shared_ptr<platform::store::Context> GetFromFile(const std::string& fileName, const std::string& model,
                                                          bool concurrent);

    const std::string& fileName() const { return fileName_; }
    const std::string& modelName() const { return modelName_; }
    bool concurrent() const { return concurrent_; }
    std::string persistentStorePath() const;
    // The model registered under modelName (platform::store::Model::registerNamed).
    std::shared_ptr<const platform::store::Model> managedObjectModel();
    std::shared_ptr<platform::store::Store> persistentStoreCoordinator();
    // A context on its own queue when concurrent, else on the main loop.
    std::shared_ptr<platform::store::Context> managedObjectContext();

    static constexpr const char* kSeedResource = "KAVLO_SQLLITE_DATABASE_NAME_AU_S.db";

private:
    std::string fileName_;
    std::string modelName_;
    bool concurrent_ = false;
    std::shared_ptr<const platform::store::Model> model_;
    std::shared_ptr<platform::store::Store> coordinator_;
    std::shared_ptr<platform::store::Context> context_;
};

}  // namespace kavlo
