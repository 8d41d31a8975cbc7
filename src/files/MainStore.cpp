/*
 * Describes row types of the main store and gathers them into one model. Each entity() here builds
 * its description on the first call and keeps it for the life of the program. The row constructors
 * pass that same object to their base and mainStoreModel() lists its address, so rows and model
 * share one description.
 */
#include "files/MainStore.h"

#include "files/File.h"
#include "files/LocalChecksum.h"
#include "files/Search.h"
#include "files/SharedFolder.h"
#include "upload/UploadFile.h"

namespace kavlo {

namespace store = platform::store;

const store::Entity& Search::entity() {
    // The factory must not run while this static is being built: the Search constructor calls
    // entity() again, and re-entering the initialisation is undefined behaviour.
    static const store::Entity e(
        "Search", []() -> std::shared_ptr<store::Object> { return std::make_shared<Search>(); }, {kQuery}, {kResults});
    return e;
}
Search::Search() : Object(entity()) {}

const store::Entity& Result::entity() {
    static const store::Entity e("Result",
                                 []() -> std::shared_ptr<store::Object> { return std::make_shared<Result>(); },
                                 {kFilename, kRemotepath}, {kRelationship});
    return e;
}
Result::Result() : Object(entity()) {}

const store::Entity& LocalChecksum::entity() {
    // The attributes stand in the order of their declared indexes: checksum 0, size 1, timestamp
    // 2.
    static const store::Entity e("LocalChecksum",
                                 []() -> std::shared_ptr<store::Object> { return std::make_shared<LocalChecksum>(); },
                                 {kChecksum, kSize, kTimestamp}, {kFiles});
    return e;
}
LocalChecksum::LocalChecksum() : Object(entity()) {}

const store::Entity& LocalFile::entity() {
    static const store::Entity e("LocalFile",
                                 []() -> std::shared_ptr<store::Object> { return std::make_shared<LocalFile>(); },
                                 {kFilename}, {kChecksum});
    return e;
}
LocalFile::LocalFile() : Object(entity()) {}

std::shared_ptr<const store::Model> mainStoreModel() {
    static const auto model = std::make_shared<const store::Model>(
        store::Model{&File::entity(), &SharedFolder::entity(), &SharedFolderMember::entity(), &Search::entity(),
                     &Result::entity(), &LocalChecksum::entity(), &LocalFile::entity(), &UploadFile::entity()});
    return model;
}

}  // namespace kavlo
