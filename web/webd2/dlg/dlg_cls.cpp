// The class registry of a session: the built-in classes, the plug-in classes
// the browser declared at START, the map from class ids to the browser's
// class numbers, and the attribute lookup.
#include <algorithm>
#include <new>
#include <string>
#include <unordered_map>

#include "vest/util/gdebug.h"
#include "web/webd2/dlg/cls/cls.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/protocol/ws_msg.h"
#include "web/webd2/srv_text.h"
#include "web/webd2/ssn.h"

dlg_class_ops dlg_class_op{};

dlg_class_ops dlg_class_ops_set(const dlg_class_ops &ops)
{
    dlg_class_ops old = dlg_class_op;
    dlg_class_op = ops;
    return old;
}

namespace {

// Longest browser class name shown in a log line.
constexpr size_t LOG_NAME_MAX = 64;

// The plug-in classes of START: name, the flags a plug-in may carry, the
// attributes in lookup order (by name length, then by id).
int add_plugins(dlg_state &d, const ws_start_info &info)
{
    uint32_t n = info.plugin_count();
    if ((uint64_t)n + CLS_FIRST_PLUGIN > CLS_MAX)
        return -1;
    d.plugins.reserve(n);
    for (uint32_t i = 0; i < n; i++) {
        ws_plugin_class pc = info.plugin(i);
        auto p = std::make_unique<dlg_plugin_cls>();
        p->info = &info;
        p->index = i;
        uint32_t na = pc.attr_count();
        if (na > UINT16_MAX + 1u)
            return -1;
        p->order.resize(na);
        for (uint32_t j = 0; j < na; j++)
            p->order[j] = static_cast<uint16_t>(j);
        // In place: no buffer beside the order itself.
        std::sort(p->order.begin(), p->order.end(), [&pc](uint16_t a, uint16_t b) {
            size_t la = pc.attr_name(a).size(), lb = pc.attr_name(b).size();
            return la != lb ? la < lb : a < b;
        });
        p->c = c_plugin;
        p->c.name = pc.name();
        p->c.flags = static_cast<uint16_t>(pc.flags() & C_PLUGIN_FLAGS);
        p->c.plugin = p.get();
        d.plugins.push_back(std::move(p));
        d.classes.push_back(&d.plugins.back()->c);
    }
    return 0;
}

// Browser class j (0-based) is drawn under the number j + 1; only numbers up
// to 255 fit the map.
void map_browser_classes(uint32_t serial, dlg_state &d, const ws_start_info &info)
{
    uint32_t n = info.browser_class_count();
    // Class names in lower case, the first class of a name winning: one
    // look-up per browser name, however many plug-in classes there are.
    std::unordered_map<std::string, size_t> ids;
    if (n > 0) {
        ids.reserve(d.classes.size());
        for (size_t id = C_FIRST; id < d.classes.size(); id++)
            ids.emplace(srv_lower_ascii(d.classes[id]->name), id);
    }
    for (uint32_t j = 0; j < n; j++) {
        std::string_view name = info.browser_class(j);
        if (j >= 255) {
            GDEBUG('D', 3, "[%u] NOTE: Ignoring UI class %u '%s'", serial, j + 1,
                   srv_log_escape(name, LOG_NAME_MAX).c_str());
            continue;
        }
        auto it = ids.find(srv_lower_ascii(name));
        size_t id = it == ids.end() ? d.classes.size() : it->second;
        if (id == d.classes.size()) {
            GDEBUG('D', 3, "[%u] NOTE: Unknown UI class %u '%s'", serial, j + 1,
                   srv_log_escape(name, LOG_NAME_MAX).c_str());
        } else if (d.class_map[id] != 0) {
            GDEBUG('D', 3, "[%u] NOTE: Duplicate UI class %u '%s'", serial, j + 1,
                   srv_log_escape(name, LOG_NAME_MAX).c_str());
        } else {
            d.class_map[id] = static_cast<uint8_t>(j + 1);
        }
    }
}

}  // namespace

int dlg_create(ssn *s)
{
    if (s->dlg) {
        gdebug_msg('D', 0, "[%u] BUG: dialog state exists", s->serial);
        return -1;
    }
    try {
        auto d = std::make_unique<dlg_state>();
        d->classes.assign(std::begin(dlg_builtin_classes), std::end(dlg_builtin_classes));
        if (s->start_info && add_plugins(*d, *s->start_info) != 0) {
            gdebug_msg('D', 0, "[%u] BUG: invalid number of DLG classes (%u)", s->serial,
                       s->start_info->plugin_count() + CLS_FIRST_PLUGIN);
            return -1;
        }
        d->class_map.assign(d->classes.size(), 0);
        if (s->start_info)
            map_browser_classes(s->serial, *d, *s->start_info);
        // The plug-in classes read their names from the START record: it
        // belongs to the dialog state from now on.
        d->start = std::move(s->start_info);
        s->dlg = d.release();
    } catch (const std::bad_alloc &) {
        gdebug_msg('D', 0, "[%u] out of memory building the dialog state", s->serial);
        return -1;
    }
    obj *sys = nullptr;
    obj *app = nullptr;
    if (dlg_obj_create(s, &sys, nullptr, "system", CLS_SYSTEM) != DLG_OK ||
        dlg_obj_create(s, &app, nullptr, "application", CLS_APPLICATION) != DLG_OK) {
        gdebug_msg('D', 0, "[%u] failed to create the System and Application objects", s->serial);
        dlg_free(s);
        return -1;
    }
    s->dlg->system_id = sys->id;
    s->dlg->application_id = app->id;
    return 0;
}

const cls *dlg_obj_class(const ssn *s, const obj *o)
{
    return s->dlg->classes[o->class_id];
}

bool dlg_attr_find(const cls &c, std::string_view name, uint32_t access, attr *out)
{
    // The first entry of that name decides; later ones are not tried.
    if (c.plugin) {
        ws_plugin_class pc = c.plugin->info->plugin(c.plugin->index);
        for (uint16_t j : c.plugin->order) {
            std::string_view n = pc.attr_name(j);
            if (n.size() > name.size())
                break;
            if (n.size() == name.size() && srv_ieq(n, name)) {
                uint32_t type = pc.attr_type(j);
                if ((type & access) != access)
                    return false;
                *out = attr{n, j, type};
                return true;
            }
        }
        return false;
    }
    for (const attr &a : c.attrs) {
        if (a.name.size() > name.size())
            break;
        if (a.name.size() == name.size() && srv_ieq(a.name, name)) {
            if ((a.type & access) != access)
                return false;
            *out = a;
            return true;
        }
    }
    return false;
}

int dlg_class_by_name(const ssn *s, std::string_view name)
{
    const auto &classes = s->dlg->classes;
    for (size_t id = 0; id < classes.size(); id++)
        if (srv_ieq(classes[id]->name, name))
            return static_cast<int>(id);
    return -1;
}
