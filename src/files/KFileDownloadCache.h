#pragma once
// Downloaded file contents, kept once per MD5 under Documents/Files with one hard link
// per file name they were downloaded under:
//   Files/<first two characters of the MD5>/<MD5>/<MD5>         the content
//   Files/<first two characters of the MD5>/<MD5>/<file name>   a hard link to it
// The index of contents and names lives in the main store (LocalChecksum, LocalFile);
// the set of known MD5s is kept in memory so that presence questions touch neither the
// store nor, beyond one existence test, the disk. Main thread only.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/Clock.h"
#include "platform/Value.h"
#include "platform/store/Context.h"

namespace kavlo {

class LocalChecksum;
class LocalFile;

class KFileDownloadCache : public std::enable_shared_from_this<KFileDownloadCache> {
public:
    // Creates the shared cache over the main store's context once per process (later
    // calls do nothing) and hands its total to the device settings.
    static void Load(const std::shared_ptr<platform::store::Context>& context);
    static std::shared_ptr<KFileDownloadCache> instance();  // none before Load
    static std::string RootDirectory();                     // Documents + "/Files"
    // Refreshes the last-use time of a known content and saves.
    static void pokeChecksum(const std::string& md5);

    explicit KFileDownloadCache(std::shared_ptr<platform::store::Context> context);

    // Paths inside the cache; "" when the MD5 is not 32 hexadecimal digits or the name
    // is not one path component.
    std::string pathForChecksum(const std::string& md5) const;
    std::string pathForfile(const std::string& fileName, const std::string& md5) const;
    // Where a download of the content is written until it is whole and checked
    // (Files/.partial/<MD5>); "" for an invalid MD5.
    std::string partialPathForChecksum(const std::string& md5) const;

    bool containsChecksum(const std::string& md5) const;
    bool containsFile(const std::string& fileName, const std::string& md5) const;
    // Registers the content lying at pathForChecksum under the name (a hard link).
    [[nodiscard]] bool addChecksum(const std::string& md5, const std::string& fileName);

    platform::ValuePtr TotalUsageNSNum() const;  // bytes, summed by the store
    std::int64_t TotalUseage() const;
    // Frees space least recently used first until the total is below the limit (each
    // content with every name it has); 0 empties the cache, files that no index row
    // names included (a download in progress keeps its temporary file).
    void purgeFilesSoUsageDropsBelow(std::int64_t limit);

    // Empties the cache at once: its index rows, its set of known MD5s and its folder.
    // The user reset calls it so that nothing remembered points at removed files.
    void resetCache();

    // Internal steps, open to tests.
    std::shared_ptr<LocalChecksum> getOrCreateChecksum(const std::string& md5);
    std::shared_ptr<LocalFile> createFile(const std::string& fileName);
    // The LocalFile of a name whose checksum row is the MD5; an empty LocalFile is
    // inserted when none matches. Not used by the cache itself.
    std::shared_ptr<LocalFile> getOrCreateFile(const std::string& fileName, const std::string& md5);
    static std::int64_t getFileSize(const std::string& path);

    const std::set<std::string>& Checksums() const { return Checksums_; }

    // Removes what the index does not know: the temporary files of downloads (none runs
    // at load) unless `keepPartial`, and content folders of MD5s without an index row (a
    // content moved into place by a process killed before it was registered).
    void removeLeftovers(bool keepPartial);

private:
    void pokeChecksumNow(const std::string& md5);
    void saveContext();
    // "settings_changed" for the settings screen's usage row, after the delay.
    static void postSettingsChanged(platform::Duration delay);

    std::string BasePath;
    std::set<std::string> Checksums_;
    std::shared_ptr<platform::store::Context> Context;
};

}  // namespace kavlo
