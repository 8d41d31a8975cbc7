/*
 * Reads the Trash listing page by page until an item matches the asked node or the counted items
 * reach the total. Each reply goes from the network callback to the main loop and into read(),
 * which either answers the block or calls send() again. The progress lives in one shared Ask, kept
 * alive by the callbacks that capture it.
 */
#include "client/TrashState.h"

#include <memory>
#include <string_view>
#include <utility>

#include "client/KAccountSettings.h"
#include "client/KavloError.h"
#include "client/KftpManager.h"
#include "files/ReplyReading.h"
#include "platform/Dispatch.h"
#include "platform/Environment.h"
#include "platform/Log.h"
#include "platform/Xml.h"
#include "platform/store/Fold.h"

namespace kavlo {

namespace {

// Further pages, when the service pages the Trash although the whole was asked for.
constexpr int kPageSize = 100;

// The node itself, or a node below it.
bool atOrBelow(std::string_view node, std::string_view item) {
    // The prefix must end at a path boundary: item "/t/a" holds "/t/a" and "/t/a/b" but not
    // "/t/ab". The length test comes first, so the index in the return is reached only when the
    // node is longer than the item.
    if (node.size() < item.size() || !platform::store::equalsIgnoringCase(node.substr(0, item.size()), item))
        return false;
    return node.size() == item.size() || node[item.size()] == '/';
}

struct Ask {
    std::string node;
    std::string trash;
    std::string base;  // the remote address of "/kfs"
    TrashHoldsBlock block;
    // Items counted over the pages read so far, which is also the offset of the next page.
    std::int64_t seen = 0;

    void send(std::shared_ptr<Ask> self) {
        std::optional<KftpParams> params;
        // The first request has no parameters and asks for the whole listing; paging starts only
        // once a reply has come back short.
        if (seen > 0)
            params = KftpParams{{"first", std::to_string(seen)},
                                {"web", "true"},
                                {"max", std::to_string(kPageSize)},
                                {"sort", "name"},
                                {"asc", "true"}};
        KftpManager::sharedManager().GETWithStatus(
            trash, params,
            [self](const std::string&, std::optional<platform::Bytes> body, long status,
                   const platform::OptError& error) {
                platform::MainLoop::main().post(
                    [self, body = std::move(body), status, error] { self->read(self, body, status, error); });
            });
    }

    void read(const std::shared_ptr<Ask>& self, const std::optional<platform::Bytes>& body, long status,
              const platform::OptError& error) {
        if (error) return block(std::nullopt, error);
        // A failed read answers none rather than false, so the caller can tell "unknown" from "no
        // longer held".
        if (status < 200 || status > 299 || !body) return block(std::nullopt, invalidResponseError(status));
        const std::string_view text(reinterpret_cast<const char*>(body->data()), body->size());
        platform::Error why;
        auto doc = platform::xml::Document::parse(text, &why);
        const auto root = doc ? doc->root() : platform::xml::Element();
        const auto folders = root ? root.firstChild("folders") : platform::xml::Element();
        const auto files = root ? root.firstChild("files") : platform::xml::Element();
        // A reply with neither list is not taken for an empty Trash, which would wrongly answer
        // false.
        if (!folders && !files) {
            KLOG("The Trash could not be read: {}", doc ? root.name() : why.description);
            return block(std::nullopt, invalidResponseError(status));
        }
        std::int64_t items = 0;
        for (const auto& list : {folders, files}) {
            for (auto item = list ? list.firstChild() : platform::xml::Element(); item; item = item.nextSibling()) {
                // Counted before the checks below, because an item without a name or path still
                // takes a place in the service's paging.
                ++items;
                const auto name = reply::attribute(item, "name");
                const auto abspath = reply::childText(item, "abspath");
                if (!name || !abspath) continue;
                if (atOrBelow(node, base + *abspath + "/" + *name)) return block(true, std::nullopt);
            }
        }
        seen += items;
        const auto total = reply::attribute(root.firstChild("metadata"), "total");
        // With a total of 250 and 100 items read, the next page starts at 100. An empty page ends
        // the reading even below the total, or the same offset would be asked for without end.
        if (items > 0 && total && reply::integer(*total) > seen) return send(self);
        block(false, std::nullopt);
    }
};

}  // namespace

// The node is compared as a full address, so remotePath has to start with the same base as the one
// built here.
void askTrashHolds(const std::string& remotePath, TrashHoldsBlock block) {
    auto ask = std::make_shared<Ask>();
    ask->node = remotePath;
    ask->base = platform::Config::value("FileSystemBaseUrl") + "/kfs";
    ask->trash = ask->base + "/" + KAccountSettings::Username().value_or("") + "/Kavlo/Trash";
    ask->block = std::move(block);
    ask->send(ask);
}

}  // namespace kavlo
