// An in-process dialog model for tests: a session whose dialog state is
// built from a hand-made START class section, with small test classes in
// place of the built-in ones and a Dialog/Application stand-in
// (dlg_class_ops) that writes a dialog header and the application state.
//
// Nothing goes to a browser: the model's sender is replaced
// (dlg_sender_set), and every message it would send is kept in sent (the
// payload behind the frame reserve), to be read with the independent
// decoder of browser_records.h.
//
// The test classes (every built-in id from 2 on gets one, under the
// built-in name and flags) keep a label and a value in their class part:
//   attributes  data (4, SET bytes), label (2, GET/SET text), value (1,
//               GET/SET integer), items[i] (5, GET/SET text, indexed),
//               synced (3, GET/SET integer or text: forwarded to the browser)
//   items       2: the label, 3: the value (each only when set)
//   events      kept in events as "name:reason"
// The common descriptor is a test one too: attribute "common" (9, GET/SET
// integer), written as item 20 when set.
// Browser classes: Dialog 1, GroupBox 2, CheckBox 3, PushButton 4,
// ListBox 5, Menu 6, TabBox 7, EditText 8; StaticText is not rendered.
#pragma once

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "browser_records.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/protocol/varint.h"
#include "web/webd2/protocol/ws_msg.h"
#include "web/webd2/ssn.h"

namespace dlgt {

struct tpart : obj_part {
    std::string label;
    int32_t value = 0;
    bool has_value = false;
    std::map<std::string, std::string> items;
};

struct tcommon_state {
    int32_t common = 0;
};

// What the fixture's classes and sender record; one fixture at a time.
struct world {
    std::vector<std::string> sent;
    std::vector<bool> sent_held;
    int fail_sends = 0;            // the next n sends fail
    int fail_draw_of = 0;          // the draw slot of this object id answers 5
    std::vector<std::string> events;
    std::map<uint32_t, uint32_t> focus;  // dialog id -> remembered object id
    std::vector<std::string> destroyed;
    int refuse_delete_status = 0;  // slot 6 of containers answers this
    bool app_dirty = false;        // the next delta application state writes a record
    int fronts = 0;
    int common_sets = 0;
};
inline world *W = nullptr;

inline tpart &part(obj *o)
{
    return *static_cast<tpart *>(o->part.get());
}

inline int t_init(ssn *, obj *o)
{
    o->part = std::make_unique<tpart>();
    return 0;
}
inline void t_destroy(ssn *, obj *o)
{
    W->destroyed.push_back(o->name);
}
inline int t_copy(ssn *, obj *o, const obj *tmpl, int)
{
    part(o) = *static_cast<const tpart *>(tmpl->part.get());
    return 0;
}
inline int t_child_deleted(ssn *, obj *, obj *)
{
    return W->refuse_delete_status;
}
inline int t_set(ssn *s, obj *o, rq *r, uint32_t id)
{
    tpart &p = part(o);
    switch (id) {
    case 1: p.value = r->v.v.i; p.has_value = true; break;
    case 2: p.label.assign(r->v.v.s.p, r->v.v.s.l); break;
    case 3: return dlg_forward(s, o, r, nullptr, DLG_SET, 3, DLG_TAG_PLAIN);
    case 4: break;
    case 5: p.items[std::string(r->index_p, r->index_l)].assign(r->v.v.s.p, r->v.v.s.l); break;
    default: return DLG_E_ATTRIBUTE;
    }
    dlg_obj_changed(o);
    return 0;
}
inline int t_get(ssn *s, obj *o, rq *r, uint32_t id)
{
    tpart &p = part(o);
    r->v = val{};
    switch (id) {
    case 1: r->v.type = T_INT; r->v.v.i = p.value; return 0;
    case 2: r->text = p.label; break;
    case 3: return dlg_forward(s, o, r, nullptr, DLG_GET, 3, DLG_TAG_PLAIN);
    case 5: r->text = p.items[std::string(r->index_p, r->index_l)]; break;
    default: return DLG_E_ATTRIBUTE;
    }
    r->v.type = T_STRING;
    r->v.v.s.p = r->text.data();
    r->v.v.s.l = static_cast<uint32_t>(r->text.size());
    return 0;
}
inline void t_event(ssn *, obj *o, int reason)
{
    W->events.push_back(o->name + ":" + std::to_string(reason));
}
inline int t_draw(ssn *, obj *o, dctx *d)
{
    if (W->fail_draw_of && W->fail_draw_of == static_cast<int>(o->id))
        return DLG_E_MEMORY;
    tpart &p = part(o);
    if (!p.label.empty() && (varint_put(*d->b, 2) < 0 || wsstr_put_n(*d->b, p.label.data(), p.label.size()) < 0))
        return DLG_E_MEMORY;
    if (p.has_value) {
        std::string v = std::to_string(p.value);
        if (varint_put(*d->b, 3) < 0 || wsstr_put_n(*d->b, v.data(), v.size()) < 0)
            return DLG_E_MEMORY;
    }
    return 0;
}

inline const attr t_attrs[] = {
    {"data", 4, A_SET | A_BINARY},
    {"label", 2, A_GET | A_SET | A_STRING},
    {"value", 1, A_GET | A_SET | A_INT},
    {"items", 5, A_GET | A_SET | A_INDEX | A_STRING},
    {"synced", 3, A_GET | A_SET | A_INT | A_STRING},
};

// The common part of the test classes.
struct tcommon : obj_common {
    int32_t common = 0;
};
inline int c_init(ssn *, obj *o)
{
    o->common = std::make_unique<tcommon>();
    return 0;
}
inline int c_set(ssn *, obj *o, rq *r, uint32_t)
{
    W->common_sets++;
    static_cast<tcommon *>(o->common.get())->common = r->v.v.i;
    dlg_obj_changed(o);
    return 0;
}
inline int c_get(ssn *, obj *o, rq *r, uint32_t)
{
    r->v = val{};
    r->v.type = T_INT;
    r->v.v.i = static_cast<tcommon *>(o->common.get())->common;
    return 0;
}
inline int c_draw(ssn *, obj *o, dctx *d)
{
    int32_t v = static_cast<tcommon *>(o->common.get())->common;
    if (v == 0)
        return 0;
    std::string t = std::to_string(v);
    return varint_put(*d->b, 20) < 0 || wsstr_put_n(*d->b, t.data(), t.size()) < 0 ? DLG_E_MEMORY : 0;
}
inline const attr c_attrs[] = {{"common", 9, A_GET | A_SET | A_INT}};
inline const cls t_common{{}, 0, c_attrs, {c_init, nullptr, nullptr, nullptr, nullptr, nullptr, c_set, c_get,
                                           nullptr, c_draw, nullptr}};

// Dialog and Application stand-ins.
inline int op_header(ssn *, obj *d, dctx *c)
{
    return varint_put(*c->b, WS_REC_DIALOG) < 0 || varint_put(*c->b, d->id) < 0 ||
                   wsstr_put_n(*c->b, d->name.data(), d->name.size()) < 0
               ? DLG_E_MEMORY
               : 0;
}
inline int op_app_state(ssn *, dctx *c, bool full)
{
    if (!full && !W->app_dirty)
        return 0;
    W->app_dirty = false;
    const char *what = full ? "full" : "delta";
    return varint_put(*c->b, WS_REC_APP_STATE) < 0 || wsstr_put(*c->b, what) < 0 || varint_put(*c->b, 0) < 0
               ? DLG_E_MEMORY
               : 0;
}
inline uint32_t op_focus_get(ssn *, obj *d)
{
    auto it = W->focus.find(d->id);
    return it == W->focus.end() ? 0 : it->second;
}
inline void op_focus_set(ssn *, obj *d, obj *f)
{
    if (f)
        W->focus[d->id] = f->id;
    else
        W->focus.erase(d->id);
}
// The Dialog class shows a dialog it draws.
inline int op_open_for_draw(ssn *, obj *d)
{
    d->flags |= O_VISIBLE;
    return 0;
}
inline void op_to_front(ssn *, obj *)
{
    W->fronts++;
}
inline int capture_send(ssn *, char *buf, size_t len, bool ws_held)
{
    W->sent.emplace_back(buf + DLG_WS_RESERVE, len);
    W->sent_held.push_back(ws_held);
    if (W->fail_sends > 0) {
        W->fail_sends--;
        return 1;
    }
    return 0;
}

// The class section of a START message: plug-in classes, then browser names.
struct start_section {
    struct plugin {
        std::string name;
        uint32_t flags;
        std::vector<std::pair<std::string, uint32_t>> attrs;
    };
    std::vector<plugin> plugins;
    std::vector<std::string> browser = {"Dialog",  "GroupBox", "CheckBox", "PushButton",
                                        "ListBox", "Menu",     "TabBox",   "EditText"};

    std::string bytes() const
    {
        srv_buf_ptr b;
        varint_put(b, static_cast<uint32_t>(plugins.size()));
        for (const auto &p : plugins) {
            bytes_put(b, p.name.data(), p.name.size());
            varint_put(b, p.flags);
            varint_put(b, static_cast<uint32_t>(p.attrs.size()));
            for (const auto &[n, t] : p.attrs) {
                bytes_put(b, n.data(), n.size());
                varint_put(b, t);
            }
        }
        for (const auto &n : browser)
            bytes_put(b, n.data(), n.size());
        bytes_put(b, "", 0);
        return std::string(srv_buf_view(b.get()));
    }
};

class DlgFixture : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_EQ(start(start_section{}), 0); }
    void TearDown() override { stop(); }

    // Builds the dialog state from the class section; 0, or -1.
    int start(const start_section &sec)
    {
        stop();
        W = &w;
        s = std::make_unique<ssn>();
        s->serial = 7;
        std::string msg = sec.bytes();
        s->start_info.reset(new ws_start_info);
        uint32_t off = 0;
        if (ws_start_read_classes(std::span<const char>(msg.data(), msg.size()), &off, 7, 100000,
                                  s->start_info.get()) != 0)
            return -1;
        if (dlg_create(s.get()) != 0)
            return -1;
        for (uint32_t id = C_FIRST; id < CLS_FIRST_PLUGIN; id++) {
            cls &c = test_classes[id];
            c = *dlg_builtin_classes[id];
            c.attrs = t_attrs;
            c.m = cls_slots{t_init,   t_destroy, t_copy,  nullptr, nullptr, t_child_deleted,
                            t_set,    t_get,     t_event, t_draw,  nullptr};
            s->dlg->classes[id] = &c;
        }
        old_common = dlg_common_cls;
        dlg_common_cls = &t_common;
        dlg_class_ops ops{};
        ops.header = op_header;
        ops.app_state = op_app_state;
        ops.focus_get = op_focus_get;
        ops.focus_set = op_focus_set;
        ops.to_front = op_to_front;
        ops.open_for_draw = op_open_for_draw;
        old_ops = dlg_class_ops_set(ops);
        old_sender = dlg_sender_set(capture_send);
        started = true;
        return 0;
    }
    void stop()
    {
        if (s && s->dlg)
            dlg_free(s.get());
        if (started) {
            dlg_common_cls = old_common;
            dlg_class_ops_set(old_ops);
            dlg_sender_set(old_sender);
            started = false;
        }
        s.reset();
        W = nullptr;
    }

    obj *mk(obj *parent, std::string_view name, uint16_t class_id)
    {
        obj *o = nullptr;
        EXPECT_EQ(dlg_obj_create(s.get(), &o, parent, name, class_id), DLG_OK) << name;
        return o;
    }
    obj *dialog(std::string_view name) { return mk(nullptr, name, CLS_DIALOG); }

    int set_int(obj *o, std::string_view name, int32_t v, uint32_t flags = RQ_LAST)
    {
        rq r;
        r.send = &buf;
        r.name = name;
        r.v.type = T_INT;
        r.v.v.i = v;
        r.flags = flags;
        return dlg_set(s.get(), o, &r);
    }
    int set_text(obj *o, std::string_view name, std::string_view v, uint32_t flags = RQ_LAST)
    {
        rq r;
        r.send = &buf;
        r.name = name;
        r.v.type = T_STRING;
        r.v.v.s.p = v.data();
        r.v.v.s.l = static_cast<uint32_t>(v.size());
        r.flags = flags;
        return dlg_set(s.get(), o, &r);
    }

    // The records of message i (negative: from the end).
    std::vector<std::string> msg(int i = -1)
    {
        int n = static_cast<int>(w.sent.size());
        int at = i < 0 ? n + i : i;
        if (at < 0 || at >= n) {
            ADD_FAILURE() << "no message " << i << " of " << n;
            return {};
        }
        std::string err;
        auto recs = br::decode(w.sent[static_cast<size_t>(at)], &err);
        if (!recs) {
            ADD_FAILURE() << "undecodable message: " << err;
            return {};
        }
        return br::texts(*recs);
    }
    // Draws d (a DO with f) and answers the records sent.
    std::vector<std::string> draw(obj *d, obj *f = nullptr)
    {
        size_t before = w.sent.size();
        EXPECT_EQ(dlg_draw_dialog(s.get(), d, f, &buf, false), DLG_OK);
        EXPECT_EQ(srv_buf_used(buf.get()), 0u) << "the message stays in the buffer";
        if (w.sent.size() != before + 1) {
            ADD_FAILURE() << "no message sent";
            return {};
        }
        return msg();
    }
    std::string css(obj *o) { return dlg_obj_cssid(s.get(), o); }
    std::string id(obj *o) { return std::to_string(o->id); }

    world w;
    std::unique_ptr<ssn> s;
    srv_buf_ptr buf;
    cls test_classes[CLS_FIRST_PLUGIN];
    const cls *old_common = nullptr;
    dlg_class_ops old_ops{};
    dlg_send_fn old_sender = nullptr;
    bool started = false;
};

}  // namespace dlgt
