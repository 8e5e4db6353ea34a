// Objects of the dialog model: create, copy, delete and cleanup, names, ids,
// cssids and paths, and the SET/GET dispatch through the class and common
// attribute tables.
#include <algorithm>
#include <cstdio>
#include <new>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/dlg/dlg_obj_internal.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

namespace {

constexpr uint16_t COPIED_FLAGS = O_VISIBLE | O_SENSITIVE | O_FOCUSABLE | O_TAB_ON_ENTER;

// Gives the next free id: it counts up from the last id given and skips any id still in by_id, for
// example after 0xFFFFFFFF the counter wraps to 0, which is replaced by 1.
uint32_t next_obj_id(dlg_state &d)
{
    // Ids in use are skipped, so that one wrapped around never names two
    // objects; there are far fewer objects than ids.
    for (;;) {
        uint32_t id = ++d.next_obj_id;
        if (id == 0)
            id = d.next_obj_id = 1;
        if (d.by_id.find(id) == d.by_id.end())
            return id;
    }
}

// Top-level objects have no parent and live in the session's top list; every other object lives in
// its parent's children.
std::vector<std::unique_ptr<obj>> &sibling_list(ssn *s, obj *o)
{
    return o->parent ? o->parent->children : s->dlg->top;
}

// Takes o out of its sibling list; null when it is not there.
std::unique_ptr<obj> unlink(ssn *s, obj *o)
{
    // On success the caller owns the object, and it is freed when the returned pointer goes out of
    // scope.
    auto &list = sibling_list(s, o);
    auto it = std::find_if(list.begin(), list.end(), [o](const std::unique_ptr<obj> &p) { return p.get() == o; });
    if (it == list.end())
        return nullptr;
    std::unique_ptr<obj> own = std::move(*it);
    list.erase(it);
    return own;
}

// Removes an object whose creation failed: inited tells which init slots
// ran (0 none, 1 the common init, 2 both).
void discard_new(ssn *s, obj *o, int inited)
{
    // The object is freed when own goes out of scope at return, after its destroy slots and map
    // entries are dealt with.
    std::unique_ptr<obj> own = unlink(s, o);
    // With both inits done, the whole tree is torn down with forget, as a cleanup would do;
    // children added by a copy go with it.
    if (inited >= 2) {
        dlg_obj_free_tree(s, o, nullptr, true);
        return;
    }
    // With only the common init done, only the common destroy runs; with none done, no destroy
    // slot runs.
    if (inited == 1 && o->common && dlg_common_cls->m.destroy)
        dlg_common_cls->m.destroy(s, o);
    s->dlg->by_id.erase(o->id);
    s->dlg->nc_cssids.erase(o->id);
}

bool matches_cssid(const obj *o, std::string_view cssid)
{
    // A cssid set by the application is compared exactly; otherwise the generated form is built
    // and compared without storing it, for example id 42 matches "vx-i42".
    if (o->common && o->common->cssid_set)
        return o->common->cssid == cssid;
    char buf[16];
    int n = snprintf(buf, sizeof buf, "vx-i%u", o->id);
    return n > 0 && std::string_view(buf, static_cast<size_t>(n)) == cssid;
}

obj *find_cssid(obj *o, std::string_view cssid, uint32_t depth)
{
    // Deleted objects hide their whole subtree; the search is depth first, parent before children,
    // so the first match in that order wins.
    if (o->has(O_DELETED) || depth > DLG_MAX_DEPTH)
        return nullptr;
    if (matches_cssid(o, cssid))
        return o;
    for (auto &c : o->children)
        if (obj *f = find_cssid(c.get(), cssid, depth + 1))
            return f;
    return nullptr;
}

int copy_tree(ssn *s, obj **out, obj *parent, const obj *tmpl, std::string_view name, int mode)
{
    obj *o = nullptr;
    // The create checks the name, place, depth and duplicates for every node, so a template
    // subtree that would go too deep fails with DLG_E_PLACE.
    int st = dlg_obj_create(s, &o, parent, name, tmpl->class_id);
    if (st != DLG_OK)
        return st;
    // Only visibility, sensitivity, focusability and tab-on-enter come from the template; deleted,
    // drawn and changed stay as the create set them.
    o->flags = static_cast<uint16_t>((o->flags & ~COPIED_FLAGS) | (tmpl->flags & COPIED_FLAGS));
    const cls *c = dlg_obj_class(s, o);
    if (o->common && dlg_common_cls->m.copy)
        st = dlg_common_cls->m.copy(s, o, tmpl, mode);
    if (st == DLG_OK && c->m.copy)
        st = c->m.copy(s, o, tmpl, mode);
    // The new object lies outside the template's subtree (checked by the
    // caller), so the template's children stay as they are meanwhile.
    for (size_t i = 0; st == DLG_OK && i < tmpl->children.size(); i++) {
        const obj *child = tmpl->children[i].get();
        if (child->has(O_DELETED))
            continue;
        obj *copy = nullptr;
        st = copy_tree(s, &copy, o, child, child->name, mode);
    }
    // On any failure the whole new subtree is removed and *out stays null.
    if (st != DLG_OK) {
        discard_new(s, o, 2);
        return st;
    }
    *out = o;
    return DLG_OK;
}

// The slot and attribute entry of name in the class table, then (unless the
// class has no common part) the common table.
template <typename Slot>
bool dispatch_find(const cls *c, std::string_view name, uint32_t access, Slot cls_slots::*slot, Slot *fn,
                   attr *a)
{
    // The class table is searched only when the class has that slot, and it comes first, so a
    // class attribute shadows a common one of the same name.
    if (c->m.*slot && dlg_attr_find(*c, name, access, a)) {
        *fn = c->m.*slot;
        return true;
    }
    if (!(c->flags & C_NO_COMMON) && dlg_common_cls->m.*slot && dlg_attr_find(*dlg_common_cls, name, access, a)) {
        *fn = dlg_common_cls->m.*slot;
        return true;
    }
    return false;
}

void mark_undrawn(ssn *s, obj *o, uint32_t depth)
{
    if (depth > DLG_MAX_DEPTH)
        return;
    o->flags = static_cast<uint16_t>(o->flags & ~(O_DRAWN | O_CHANGED));
    const cls *c = dlg_obj_class(s, o);
    // The event slot hears EV_UNDRAWN only for classes that are drawn as objects of their own; the
    // drawn, changed and written state is reset for every object visited.
    if (!(c->flags & C_NO_DRAW) && c->m.event)
        c->m.event(s, o, EV_UNDRAWN);
    if (o->common)
        o->common->draw_state = 0;
    // Deleted children are skipped, since the browser is told about them separately.
    for (size_t i = 0; i < o->children.size(); i++)
        if (!o->children[i]->has(O_DELETED))
            mark_undrawn(s, o->children[i].get(), depth + 1);
}

}  // namespace

void dlg_obj_free_tree(ssn *s, obj *o, obj *root, bool forget)
{
    // Children go first, then the object's class destroy slot and last the common destroy, the
    // reverse of the init order; the memory itself belongs to whoever owns the unique pointers.
    for (auto &c : o->children)
        dlg_obj_free_tree(s, c.get(), root, forget);
    // With forget, the object's id is dropped from the maps and from every id field of the state
    // that names it, and a root Dialog that remembered it as its focus forgets it.
    if (forget) {
        dlg_state &d = *s->dlg;
        d.by_id.erase(o->id);
        d.nc_cssids.erase(o->id);
        for (uint32_t *id : {&d.system_id, &d.application_id, &d.cursor_id, &d.current_id, &d.pending_rule_id})
            if (*id == o->id)
                *id = 0;
        if (root && root != o && dlg_class_op.focus_get && dlg_class_op.focus_get(s, root) == o->id &&
            dlg_class_op.focus_set)
            dlg_class_op.focus_set(s, root, nullptr);
    }
    const cls *c = dlg_obj_class(s, o);
    if (c->m.destroy)
        c->m.destroy(s, o);
    if (o->common && dlg_common_cls->m.destroy)
        dlg_common_cls->m.destroy(s, o);
}

void dlg_free(ssn *s)
{
    if (!s->dlg)
        return;
    // The state is taken over by a local owner and freed at return; objects are torn down without
    // forget, since every map goes with the state.
    std::unique_ptr<dlg_state> d(s->dlg);
    for (auto &o : d->top)
        dlg_obj_free_tree(s, o.get(), nullptr, false);
    d->top.clear();
    s->dlg = nullptr;
}

obj *dlg_obj_by_id(const ssn *s, uint32_t id)
{
    if (!s->dlg || id == 0)
        return nullptr;
    auto it = s->dlg->by_id.find(id);
    return it == s->dlg->by_id.end() ? nullptr : it->second;
}

int dlg_obj_create(ssn *s, obj **out, obj *parent, std::string_view name, uint16_t class_id)
{
    dlg_state &d = *s->dlg;
    *out = nullptr;
    // An empty or overlong name answers DLG_E_NO_OBJECT before the class id is checked.
    if (name.empty() || name.size() > DLG_MAX_NAME)
        return DLG_E_NO_OBJECT;
    if (class_id >= d.classes.size())
        return DLG_E_VALUE;
    const cls *c = d.classes[class_id];
    if (parent) {
        // A Dialog can only be created at top level, and only container classes take children.
        if (!(dlg_obj_class(s, parent)->flags & C_CONTAINER) || class_id == CLS_DIALOG)
            return DLG_E_PLACE;
        if (parent->has(O_DELETED))
            return DLG_E_NO_OBJECT;
        // Example: a parent at depth 254 gives a child at depth 255, which is allowed; a parent at
        // depth 255 is refused.
        if (dlg_obj_depth(parent) + 1 >= DLG_MAX_DEPTH)
            return DLG_E_PLACE;
    }
    auto &list = parent ? parent->children : d.top;
    // A deleted sibling with the same name, in any ASCII case, does not block the new name.
    if (dlg_obj_child(list, name))
        return DLG_E_EXISTS;
    obj *o = nullptr;
    try {
        auto own = std::make_unique<obj>();
        own->name = std::string(name);
        own->class_id = class_id;
        own->parent = parent;
        // Every new object starts sensitive; only objects with a parent start visible.
        own->flags = O_SENSITIVE;
        if (parent)
            own->flags |= O_VISIBLE;
        if (c->flags & C_FOCUS)
            own->flags |= O_FOCUSABLE;
        if (c->flags & C_TAB_ON_ENTER)
            own->flags |= O_TAB_ON_ENTER;
        if (!(c->flags & C_NO_COMMON))
            own->common = std::make_unique<obj_common>();
        // Reserving first means the push_back after the id has gone into by_id cannot fail and
        // leave a map entry without an owner.
        list.reserve(list.size() + 1);
        own->id = next_obj_id(d);
        d.by_id.emplace(own->id, own.get());
        o = own.get();
        list.push_back(std::move(own));  // cannot throw: reserved
    } catch (const std::bad_alloc &) {
        gdebug_msg('D', 0, "[%u] out of memory creating an object", s->serial);
        return DLG_E_MEMORY;
    }
    int st = DLG_OK;
    // If the common init fails, nothing needs undoing but the list and map entries; if the class
    // init fails, the common destroy runs too.
    if (o->common && dlg_common_cls->m.init && (st = dlg_common_cls->m.init(s, o)) != DLG_OK) {
        discard_new(s, o, 0);
        return st;
    }
    if (c->m.init && (st = c->m.init(s, o)) != DLG_OK) {
        discard_new(s, o, 1);
        return st;
    }
    *out = o;
    return DLG_OK;
}

int dlg_obj_copy(ssn *s, obj **out, obj *parent, const obj *tmpl, std::string_view name, int mode)
{
    *out = nullptr;
    // A copy into the template or below it would copy itself without end.
    uint32_t depth = 0;
    // The new parent and each of its ancestors are checked: none may be the template, and a chain
    // longer than DLG_MAX_DEPTH is refused.
    for (const obj *p = parent; p; p = p->parent) {
        if (p == tmpl || ++depth > DLG_MAX_DEPTH)
            return DLG_E_PLACE;
    }
    return copy_tree(s, out, parent, tmpl, name, mode);
}

int dlg_obj_delete(ssn *s, obj *o)
{
    // A delete only marks the object; it stays linked and findable by id until dlg_obj_cleanup
    // after the browser has been told.
    if (o->has(O_DELETED)) {
        gdebug_msg('D', 0, "[%u] BUG: object %u deleted twice", s->serial, o->id);
        return DLG_E_NO_OBJECT;
    }
    if (o->parent) {
        const cls *pc = dlg_obj_class(s, o->parent);
        // The parent's class may refuse the delete by returning a status, and then the object
        // stays unmarked.
        if (pc->m.child_deleted) {
            int st = pc->m.child_deleted(s, o->parent, o);
            if (st != DLG_OK)
                return st;
        }
    }
    o->flags |= O_DELETED;
    return DLG_OK;
}

void dlg_obj_cleanup(ssn *s, obj *o)
{
    // The root is taken from the parent, so a top-level object has no root and no focus to clear.
    obj *root = o->parent ? dlg_obj_root(o->parent) : nullptr;
    std::unique_ptr<obj> own = unlink(s, o);
    if (!own) {
        gdebug_msg('D', 0, "[%u] BUG: dlg_obj_cleanup: object %u not in its list", s->serial, o->id);
        return;
    }
    dlg_obj_free_tree(s, o, root, true);
}

obj *dlg_obj_child(std::span<const std::unique_ptr<obj>> list, std::string_view name)
{
    for (const auto &o : list)
        if (!o->has(O_DELETED) && srv_ieq(o->name, name))
            return o.get();
    return nullptr;
}

obj *dlg_obj_by_cssid(ssn *, obj *dialog, std::string_view cssid)
{
    // An empty cssid or a null dialog finds nothing.
    if (!dialog || cssid.empty())
        return nullptr;
    return find_cssid(dialog, cssid, 0);
}

std::string dlg_obj_path(const ssn *s, const obj *o)
{
    std::vector<const obj *> chain;
    // The chain is collected from the object upwards and joined root first with dots, for example
    // "Main.Box.Ok"; with DLG_F_LOWER_PATHS the whole path is lowered.
    for (const obj *p = o; p && chain.size() <= DLG_MAX_DEPTH; p = p->parent)
        chain.push_back(p);
    std::string path;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (!path.empty())
            path += '.';
        path += (*it)->name;
    }
    if (s->dlg && (s->dlg->flags & DLG_F_LOWER_PATHS))
        path = srv_lower_ascii(path);
    return path;
}

const std::string &dlg_obj_cssid(ssn *s, obj *o)
{
    if (o->common) {
        // The generated cssid is stored in the common part on first request; an application cssid,
        // or one stored earlier, is returned as it is.
        if (!o->common->cssid_set && o->common->cssid.empty())
            o->common->cssid = "vx-i" + std::to_string(o->id);
        return o->common->cssid;
    }
    // Objects without a common part keep their generated cssid in nc_cssids, whose entries keep
    // their address until the object is cleaned up.
    auto [it, added] = s->dlg->nc_cssids.try_emplace(o->id);
    if (added)
        it->second = "vx-i" + std::to_string(o->id);
    return it->second;
}

obj *dlg_obj_root(obj *o)
{
    uint32_t depth = 0;
    // The walk is bounded by DLG_MAX_DEPTH steps, which the create limit never reaches.
    while (o->parent && depth++ <= DLG_MAX_DEPTH)
        o = o->parent;
    return o;
}

uint32_t dlg_obj_depth(const obj *o)
{
    uint32_t depth = 0;
    // Unbounded walk: it relies on the depth limit kept by create and copy.
    for (const obj *p = o->parent; p; p = p->parent)
        depth++;
    return depth;
}

int dlg_get(ssn *s, obj *o, rq *r)
{
    const cls *c = dlg_obj_class(s, o);
    bool ignore = (r->flags & RQ_IGNORE) != 0;
    // The class name is answered for every class before any attribute table is searched, so no
    // table entry named class is reached without an index.
    if (!r->has_index && srv_ieq(r->name, "class")) {
        r->text = std::string(c->name);
        if (s->dlg->flags & DLG_F_LOWER_CLASSES)
            r->text = srv_lower_ascii(r->text);
        r->v = val{};
        r->v.type = T_STRING;
        // The value points into r->text, so it is valid only while r lives and its text is
        // unchanged.
        r->v.v.s.p = r->text.data();
        r->v.v.s.l = static_cast<uint32_t>(r->text.size());
        r->flags |= RQ_FOUND;
        return DLG_OK;
    }
    uint32_t access = r->has_index ? A_GET | A_INDEX : uint32_t{A_GET};
    int (*fn)(ssn *, obj *, rq *, uint32_t) = nullptr;
    attr found;
    // An unknown attribute is no error for wildcard references.
    if (!dispatch_find(c, r->name, access, &cls_slots::get, &fn, &found))
        return ignore ? DLG_OK : DLG_E_ATTRIBUTE;
    const attr *a = &found;
    r->flags |= RQ_FOUND;
    return fn(s, o, r, a->id);
}

int dlg_set(ssn *s, obj *o, rq *r)
{
    const cls *c = dlg_obj_class(s, o);
    bool ignore = (r->flags & RQ_IGNORE) != 0;
    uint32_t access = r->has_index ? A_SET | A_INDEX : uint32_t{A_SET};
    int (*fn)(ssn *, obj *, rq *, uint32_t) = nullptr;
    attr found;
    if (!dispatch_find(c, r->name, access, &cls_slots::set, &fn, &found))
        return ignore ? DLG_OK : DLG_E_ATTRIBUTE;
    const attr *a = &found;
    if (!ignore)
        r->flags |= RQ_FOUND;
    bool type_ok = false;
    switch (r->v.type) {
    case T_INT: type_ok = (a->type & A_INT) != 0; break;
    case T_STRING: type_ok = (a->type & A_STRING) != 0; break;
    case T_BINARY: type_ok = (a->type & A_BINARY) != 0; break;
    // A value of no type is accepted only by attributes that take neither an integer nor a string.
    case T_NONE: type_ok = (a->type & (A_INT | A_STRING)) == 0; break;
    default: break;
    }
    if (!type_ok)
        return ignore ? DLG_OK : DLG_E_VALUE;
    int st = fn(s, o, r, a->id);
    // With ignore, a type mismatch and the slot's own status both become DLG_OK.
    return ignore ? DLG_OK : st;
}

void dlg_obj_focus_event(ssn *s, obj *o, int reason)
{
    uint32_t depth = 0;
    // The reason goes to the object first, then to each ancestor's class up to the top, at most
    // DLG_MAX_DEPTH + 1 objects.
    for (obj *p = o; p && depth <= DLG_MAX_DEPTH; p = p->parent, depth++) {
        const cls *c = dlg_obj_class(s, p);
        if (c->m.event)
            c->m.event(s, p, reason);
    }
}

void dlg_obj_mark_undrawn(ssn *s, obj *o)
{
    mark_undrawn(s, o, 0);
}

void dlg_obj_changed(obj *o)
{
    o->flags |= O_CHANGED;
}
