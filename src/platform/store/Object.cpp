#include "platform/store/Object.h"

#include <fmt/format.h>

#include <cstdlib>

#include "platform/Log.h"
#include "platform/store/Context.h"

namespace platform::store {

// ---- MemberSet ----

bool MemberSet::add(std::shared_ptr<Object> o) {
    if (!o || pos_.count(o.get())) return false;
    pos_.emplace(o.get(), items_.size());
    items_.push_back(std::move(o));
    return true;
}

bool MemberSet::erase(const Object* o) {
    auto it = pos_.find(o);
    if (it == pos_.end()) return false;
    items_[it->second].reset();
    pos_.erase(it);
    if (items_.size() > 32 && pos_.size() < items_.size() / 2) compact();
    return true;
}

void MemberSet::clear() {
    items_.clear();
    pos_.clear();
}

void MemberSet::compact() {
    std::vector<std::shared_ptr<Object>> kept;
    kept.reserve(pos_.size());
    for (auto& o : items_)
        if (o) kept.push_back(std::move(o));
    items_ = std::move(kept);
    for (std::size_t i = 0; i < items_.size(); ++i) pos_[items_[i].get()] = i;
}

// ---- Object ----

Object::Object(const Entity& e)
    : entity_(&e),
      values_(e.attributes().size()),
      toOnes_(static_cast<std::size_t>(e.toOneCount())),
      toManys_(static_cast<std::size_t>(e.toManyCount())) {
    for (const auto& a : e.attributes()) {
        if (!a.hasDefault) continue;
        auto& v = values_[static_cast<std::size_t>(a.index)];
        if (a.type == Type::Boolean)
            v = a.defaultNumber != 0;
        else if (a.type == Type::Real)
            v = static_cast<double>(a.defaultNumber);
        else
            v = a.defaultNumber;
    }
}

Object::~Object() = default;

std::shared_ptr<Context> Object::liveContext() const {
    if (state_ == State::Detached) return nullptr;
    return ctx_.lock();
}

void Object::checkQueue() const {
#ifndef NDEBUG
    if (auto ctx = liveContext(); ctx && !ctx->isOnQueue()) {
        KSYSLOG("Object store: a {} row was touched off its context's queue", entity_->name());
        std::abort();
    }
#endif
}

void Object::markDirty() {
    if (state_ != State::Saved || dirty_) return;
    snapshot_ = std::make_unique<Snapshot>(Snapshot{values_, toOnes_});
    dirty_ = true;
    if (auto ctx = ctx_.lock()) ctx->objectBecameDirty(*this);
}

void Object::setField(int index, Field v) {
    auto& cur = values_[static_cast<std::size_t>(index)];
    if (cur == v) return;
    checkQueue();
    markDirty();
    cur = std::move(v);
    if (state_ == State::Inserted && index < 64) setSinceCreation_ |= std::uint64_t{1} << index;
    const auto& a = entity_->attributes()[static_cast<std::size_t>(index)];
    if ((a.flags & (kIndexed | kFoldedIndex)) && (state_ == State::Inserted || dirty_))
        if (auto ctx = ctx_.lock()) ctx->indexedValueChanged(*this);
}

std::string Object::debugDescription() const {
    std::string out = fmt::format("<{}: row {}> {{", entity_->name(), id_);
    for (const auto& a : entity_->attributes()) {
        const auto& f = values_[static_cast<std::size_t>(a.index)];
        out += fmt::format("\n    {} = ", a.name);
        switch (f.index()) {
            case 0:
                out += "nil";
                break;
            case 1:
                out += '"' + std::get<std::string>(f) + '"';
                break;
            case 2:
                out += std::to_string(std::get<std::int64_t>(f));
                break;
            case 3:
                out += fmt::format("{}", std::get<double>(f));
                break;
            case 4:
                out += std::get<bool>(f) ? "1" : "0";
                break;
            case 5:
                out += std::to_string(
                    std::chrono::duration_cast<std::chrono::seconds>(std::get<Date>(f).time_since_epoch()).count());
                break;
            case 6:
                out += fmt::format("<{} bytes>", std::get<Bytes>(f).size());
                break;
        }
        out += ";";
    }
    return out + "\n}";
}

RowId Object::toOneId(int slot) const {
    const auto& s = toOnes_[static_cast<std::size_t>(slot)];
    if (auto o = s.obj.lock()) return o->isDeleted() ? 0 : o->id_;
    return s.id;
}

std::shared_ptr<Object> Object::toOne(int rel) {
    const Relation& r = entity_->relation(rel);
    checkQueue();
    auto& s = toOnes_[static_cast<std::size_t>(r.slot)];
    if (auto o = s.obj.lock()) return o->isDeleted() ? nullptr : o;
    if (s.id == 0) return nullptr;
    auto ctx = liveContext();
    if (!ctx || !r.target) return nullptr;
    auto o = ctx->objectWithId({r.target, s.id});
    if (!o || o->isDeleted()) return nullptr;
    s.obj = o;
    return o;
}

void Object::setToOne(int rel, const std::shared_ptr<Object>& target) {
    const Relation& r = entity_->relation(rel);
    auto old = toOne(rel);
    if (old == target) return;
    markDirty();
    auto& s = toOnes_[static_cast<std::size_t>(r.slot)];
    s.id = target ? target->id_ : 0;
    s.obj = target;
    if (r.inverse) {
        auto self = shared_from_this();
        if (old) old->linkInMemory(*r.inverse, self, false);
        if (target) target->linkInMemory(*r.inverse, self, true);
    }
}

void Object::linkInMemory(const Relation& r, const std::shared_ptr<Object>& o, bool add) {
    auto& set = toManys_[static_cast<std::size_t>(r.slot)];
    if (!set.loaded) return;  // read from the store, with pending changes, when first used
    if (add)
        set.add(o);
    else
        set.erase(o.get());
}

MemberSet& Object::loadedSet(const Relation& r, const std::shared_ptr<Context>& ctx) {
    auto& set = toManys_[static_cast<std::size_t>(r.slot)];
    if (set.loaded) return set;
    if (!ctx || id_ == 0 || (state_ != State::Saved && state_ != State::Deleted)) {
        set.loaded = true;  // new objects start with empty sets
        return set;
    }
    if (auto res = ctx->loadMembers(*this, r, set); !res)
        KSYSLOG("Object store: could not read {}.{}: {}", entity_->name(), r.decl.name, res.error().description);
    return set;
}

void Object::forEachMember(int rel, const std::function<void(const std::shared_ptr<Object>&)>& f) {
    const Relation& r = entity_->relation(rel);
    checkQueue();
    auto& set = loadedSet(r, liveContext());
    set.forEach([&](const std::shared_ptr<Object>& o) {
        if (!o->isDeleted()) f(o);
    });
}

bool Object::containsMember(int rel, const Object& o) {
    const Relation& r = entity_->relation(rel);
    checkQueue();
    if (o.isDeleted()) return false;
    return loadedSet(r, liveContext()).contains(&o);
}

bool Object::addMember(int rel, const std::shared_ptr<Object>& o) {
    const Relation& r = entity_->relation(rel);
    if (!o || o->isDeleted() || isDeleted()) return false;
    checkQueue();
    auto ctx = liveContext();
    auto& set = loadedSet(r, ctx);
    if (set.contains(o.get())) return false;
    auto self = shared_from_this();
    if (r.decl.kind == RelKind::ToManyKeyed) {
        o->setToOne(r.inverse->decl.index, self);  // puts o into this set through the inverse
        return true;
    }
    set.add(o);
    if (r.inverse) o->linkInMemory(*r.inverse, self, true);
    if (ctx) {
        if (r.ownsTable)
            ctx->recordLink(r, self, o, true);
        else
            ctx->recordLink(*r.inverse, o, self, true);
    }
    return true;
}

bool Object::removeMember(int rel, const std::shared_ptr<Object>& o) {
    const Relation& r = entity_->relation(rel);
    if (!o) return false;
    checkQueue();
    auto ctx = liveContext();
    auto& set = loadedSet(r, ctx);
    if (!set.contains(o.get())) return false;
    auto self = shared_from_this();
    if (r.decl.kind == RelKind::ToManyKeyed) {
        o->setToOne(r.inverse->decl.index, nullptr);
        set.erase(o.get());
        return true;
    }
    set.erase(o.get());
    if (r.inverse) o->linkInMemory(*r.inverse, self, false);
    if (ctx) {
        if (r.ownsTable)
            ctx->recordLink(r, self, o, false);
        else
            ctx->recordLink(*r.inverse, o, self, false);
    }
    return true;
}

}  // namespace platform::store
