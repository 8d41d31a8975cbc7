#pragma once
// The object store: typed entities kept in SQLite files, read and written through object
// contexts (our stand-in for the platform's object graph framework).
//
//  * An entity is a class derived from store::Object that declares typed keys for its
//    attributes and relations once, and an `entity()` description listing them:
//
//      class Note : public store::Object {
//      public:
//          static constexpr store::Attr<std::string> kTitle{0, "title", store::kFoldedIndex};
//          static constexpr store::Attr<std::int64_t> kSize{1, "size", store::kNoFlags, -1};  // default -1
//          static constexpr auto kTags = store::ToMany<Tag>::linked(0, "tags", "Tag", "notes");
//          static constexpr store::ToOne<Note> kParent{1, "parent", "Note"};
//          static const store::Entity& entity() {
//              static const store::Entity e("Note", []() -> std::shared_ptr<store::Object> {
//                  return std::make_shared<Note>(); }, {kTitle, kSize}, {kTags, kParent});
//              return e;
//          }
//          Note() : Object(entity()) {}
//      };
//      auto model = std::make_shared<store::Model>(store::Model{&Note::entity(), &Tag::entity()});
//
//  * A Store is one SQLite file (WAL, foreign keys); opening it adds missing tables,
//    columns and indexes, and can seed a missing file from a bundle resource:
//
//      auto opened = store::Store::open(Sandbox::documents() + "/Notes.sqlite", model);
//      if (!opened) return opened.error();
//      auto ctx = store::Context::make(*opened, store::Context::Kind::Main);
//
//  * Objects are inserted, fetched, changed and deleted in a context and written by save():
//
//      auto n = ctx->insert<Note>();
//      n->set(Note::kTitle, std::string("Årsrapport"));
//      auto hits = ctx->fetch(store::Fetch<Note>()
//                                 .where(Note::kTitle.equals("ÅRSRAPPORT", store::kCaseInsensitive) &&
//                                        Note::kSize != 0)
//                                 .sortBy(store::ascending(Note::kTitle, store::kCaseInsensitive))
//                                 .limit(10));
//      n->add(Note::kTags, tag);                  // sets and inverses stay in step
//      ctx->deleteObject(old);                    // leaves every set at once
//      if (auto saved = ctx->save(); !saved) log(saved.error().description);  // changes kept
//
//  * A private context runs on its own serial queue: ctx->perform([=] { ... }) or
//    performAndWait. Objects stay on their context's queue; pass ObjectId values between
//    queues and resolve them with ctx->object<Note>(id).
#include "platform/store/Context.h"
#include "platform/store/Fold.h"
#include "platform/store/Object.h"
#include "platform/store/Schema.h"
