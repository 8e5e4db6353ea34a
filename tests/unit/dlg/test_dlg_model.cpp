// The dialog model's classes and objects: the registry built from START,
// the create, copy, delete and cleanup rules, names, cssids and paths, and
// the SET/GET dispatch.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../log_capture.h"
#include "dlg_fixture.h"
#include "web/webd2/dlg/dlg_model.h"
#include "web/webd2/srv_text.h"

using namespace dlgt;

namespace {

using DlgRegistry = DlgFixture;

// Tests the dialog model against the fixture's session s: the class registry that START fills from
// built-in classes, plug-in classes and the browser's class list, and the rules enforced by
// dlg_obj_create, dlg_obj_copy, dlg_obj_delete and dlg_obj_cleanup. It also covers object names,
// cssids and dotted paths, and how dlg_get and dlg_set dispatch a request to the class and common
// attribute tables. Tests build dialogs with dialog() and children with mk(), and the registry
// always starts with System and Application as its two top-level objects. Removal has two steps:
// dlg_obj_delete marks the object and frees its name, and dlg_obj_cleanup later destroys it and
// clears every session id that still names it.
TEST_F(DlgRegistry, BuiltInClassesAndTheStartObjects)
{
    const auto &classes = s->dlg->classes;
    // The registry starts with exactly the built-in classes; plug-in classes are appended from
    // index CLS_FIRST_PLUGIN onwards, as the next test shows.
    ASSERT_EQ(classes.size(), CLS_FIRST_PLUGIN);
    struct row {
        uint16_t id;
        const char *name;
        uint16_t flags;
    };
    // The built-in table itself (the fixture replaces the entries it tests with).
    for (row r : {row{CLS_SYSTEM, "System", 0x03}, row{CLS_APPLICATION, "Application", 0x03},
                  row{CLS_CHECKBOX, "CheckBox", 0x04}, row{CLS_COMBOBOX, "ComboBox", 0x0C},
                  row{CLS_DIALOG, "Dialog", 0x02}, row{CLS_EDITTEXT, "EditText", 0x0C},
                  row{CLS_GROUPBOX, "GroupBox", 0x02}, row{CLS_HTMLVIEW, "HtmlView", 0},
                  row{CLS_IMAGE, "Image", 0}, row{CLS_LISTBOX, "ListBox", 0x06},
                  row{CLS_LISTBOXHEADER, "ListBoxHeader", 0x20}, row{CLS_MENUBAR, "MenuBar", 0x12},
                  row{CLS_MENU, "Menu", 0x12}, row{CLS_MENUITEM, "MenuItem", 0}, row{CLS_WINDOWMENU, "WindowMenu", 0},
                  row{CLS_POPTEXT, "PopText", 0x0C}, row{CLS_PROGRESSBAR, "ProgressBar", 0},
                  row{CLS_PUSHBUTTON, "PushButton", 0x04}, row{CLS_RADIOBUTTON, "RadioButton", 0x04},
                  row{CLS_SEPARATOR, "Separator", 0}, row{CLS_SPLITTER, "Splitter", 0x02},
                  row{CLS_STATICTEXT, "StaticText", 0}, row{CLS_STATUSBAR, "StatusBar", 0x02},
                  row{CLS_TABBOX, "TabBox", 0x0E}, row{CLS_TOOLBAR, "ToolBar", 0x12}, row{CLS_TREE, "Tree", 0x04}}) {
        SCOPED_TRACE(r.name);
        // The static table dlg_builtin_classes is checked rather than s->dlg->classes, because the
        // registry entries are the ones the fixture may swap.
        EXPECT_EQ(dlg_builtin_classes[r.id]->name, r.name);
        EXPECT_EQ(dlg_builtin_classes[r.id]->flags, r.flags);
        // Lookup by name ignores case: the lowered name still yields the class index, and an
        // unknown name yields -1.
        EXPECT_EQ(dlg_class_by_name(s.get(), srv_lower_ascii(r.name)), r.id);
    }
    EXPECT_EQ(dlg_class_by_name(s.get(), "NoSuchClass"), -1);

    // The browser's numbers: Dialog 1 ... EditText 8; StaticText none.
    EXPECT_EQ(s->dlg->class_map[CLS_DIALOG], 1);
    // class_map turns a class index into the browser's number for that class.
    EXPECT_EQ(s->dlg->class_map[CLS_EDITTEXT], 8);
    // A 0 here means the browser listed no such class.
    EXPECT_EQ(s->dlg->class_map[CLS_STATICTEXT], 0);

    // Both objects are reached through the ids the registry recorded at START.
    obj *sys = dlg_obj_by_id(s.get(), s->dlg->system_id);
    obj *app = dlg_obj_by_id(s.get(), s->dlg->application_id);
    ASSERT_TRUE(sys && app);
    EXPECT_EQ(sys->name, "system");
    EXPECT_EQ(app->name, "application");
    EXPECT_EQ(sys->class_id, CLS_SYSTEM);
    EXPECT_EQ(app->class_id, CLS_APPLICATION);
    // System comes first and Application second in the top-level list.
    ASSERT_EQ(s->dlg->top.size(), 2u);
    EXPECT_EQ(s->dlg->top[0].get(), sys);
    EXPECT_EQ(s->dlg->top[1].get(), app);
    EXPECT_FALSE(sys->has(O_VISIBLE)) << "top-level objects start invisible";
    EXPECT_TRUE(sys->has(O_SENSITIVE));
    EXPECT_EQ(sys->common, nullptr) << "System has no common part";
    // Its cssid is generated once and kept elsewhere.
    const std::string &c1 = dlg_obj_cssid(s.get(), sys);
    // A generated cssid is "vx-i" followed by the decimal id, so System with id 1 gets "vx-i1".
    EXPECT_EQ(c1, "vx-i" + std::to_string(sys->id));
    // Equal addresses show that the second call returns the stored string rather than building a
    // new one.
    EXPECT_EQ(&dlg_obj_cssid(s.get(), sys), &c1);
}

TEST_F(DlgRegistry, PluginClassesFromStart)
{
    // Captures the log lines with prefix D3, so the notes START writes about the browser's class
    // list can be checked.
    LogCapture log("D3");
    start_section sec;
    // chart declares every flag bit and three attributes; gauge declares only C_FOCUS and no
    // attributes.
    sec.plugins = {{"plugin.chart", 0xFFFF, {{"ruleoverride", A_GET}, {"x", A_SET | A_INT}, {"data", A_GET | A_SET}}},
                   {"plugin.gauge", C_FOCUS, {}}};
    // The browser numbers its list from 1: Dialog is 1, the duplicate "dialog" is 2, the plug-in
    // named with different case is 3, and the unknown name is 4.
    sec.browser = {"Dialog", "dialog", "PLUGIN.chart", "NoSuchClass"};
    // Fillers for i = 4 to 254 take the numbers 5 to 255, so Tree is number 256.
    for (int i = 4; i < 255; i++)
        sec.browser.push_back("filler" + std::to_string(i));
    sec.browser.push_back("Tree");  // number 256: beyond the map
    // START still succeeds; the duplicate, unknown and out-of-range names are only logged.
    ASSERT_EQ(start(sec), 0);

    const auto &classes = s->dlg->classes;
    // One class is appended for each plug-in, in START's order.
    ASSERT_EQ(classes.size(), CLS_FIRST_PLUGIN + 2u);
    const cls *chart = classes[CLS_FIRST_PLUGIN];
    EXPECT_EQ(chart->name, "plugin.chart");
    EXPECT_EQ(chart->flags, C_PLUGIN_FLAGS) << "no-common and no-draw are cleared";
    ASSERT_NE(chart->plugin, nullptr);
    ASSERT_EQ(chart->plugin->order.size(), 3u);
    // order sorts attribute ids by name length: x (1), data (4) and ruleoverride (12) give 1, 2,
    // 0.
    EXPECT_EQ(chart->plugin->order, (std::vector<uint16_t>{1, 2, 0})) << "by name length";
    attr a;
    // Attribute lookup ignores case and also checks the access wanted, so x is found for A_SET but
    // not for A_GET.
    ASSERT_TRUE(dlg_attr_find(*chart, "DATA", A_GET, &a));
    EXPECT_EQ(a.name, "data");
    // The id is the attribute's position in START's list, not its place in order.
    EXPECT_EQ(a.id, 2u);
    EXPECT_EQ(a.type, uint32_t{A_GET | A_SET});
    EXPECT_FALSE(dlg_attr_find(*chart, "x", A_GET, &a)) << "x is SET only";
    ASSERT_TRUE(dlg_attr_find(*chart, "X", A_SET, &a));
    EXPECT_EQ(a.id, 1u);
    ASSERT_TRUE(dlg_attr_find(*chart, "ruleOverride", A_GET, &a));
    EXPECT_EQ(a.id, 0u);
    EXPECT_FALSE(dlg_attr_find(*chart, "y", A_SET, &a));
    // Plug-in class names are matched without regard to case, like built-in ones.
    EXPECT_EQ(dlg_class_by_name(s.get(), "Plugin.Gauge"), CLS_FIRST_PLUGIN + 1);

    EXPECT_EQ(s->dlg->class_map[CLS_DIALOG], 1);
    EXPECT_EQ(s->dlg->class_map[CLS_FIRST_PLUGIN], 3) << "the duplicate used up number 2";
    // gauge is not in the browser's list, so it has no number.
    EXPECT_EQ(s->dlg->class_map[CLS_FIRST_PLUGIN + 1], 0);
    // Tree is a known class, but its number 256 lies beyond the map, so it keeps 0 and is logged
    // as ignored.
    EXPECT_EQ(s->dlg->class_map[CLS_TREE], 0);
    EXPECT_TRUE(log.has("D3: [7] NOTE: Duplicate UI class 2 'dialog'"));
    EXPECT_TRUE(log.has("D3: [7] NOTE: Unknown UI class 4 'NoSuchClass'"));
    EXPECT_TRUE(log.has("D3: [7] NOTE: Ignoring UI class 256 'Tree'"));

    // A plug-in object has a common part whatever START said.
    obj *d = dialog("Main");
    // The object's common part and O_FOCUSABLE follow from the plug-in class, not from the flags
    // given in START.
    obj *p = mk(d, "Chart", CLS_FIRST_PLUGIN);
    ASSERT_NE(p, nullptr);
    EXPECT_NE(p->common, nullptr);
    EXPECT_TRUE(p->has(O_FOCUSABLE));
}

TEST_F(DlgRegistry, BrowserClassNamesAreEscapedInTheLog)
{
    LogCapture log("D3");
    start_section sec;
    // Nine bytes, with a line feed and the byte 0x01 inside the name.
    sec.browser = {std::string("bad\n\x01name", 9)};
    ASSERT_EQ(start(sec), 0);
    // Control bytes appear in the log as \x escapes with two lowercase hex digits, so the name
    // cannot split the log line.
    EXPECT_TRUE(log.has("D3: [7] NOTE: Unknown UI class 1 'bad\\x0a\\x01name'"));
}

// ---------------------------------------------------------------- create and delete

using DlgObjects = DlgFixture;

TEST_F(DlgObjects, CreateRules)
{
    obj *d = dialog("Main");
    obj *g = mk(d, "Group", CLS_GROUPBOX);
    obj *c = mk(d, "Check", CLS_CHECKBOX);
    // Each row gives a parent (nullptr means top level), a name, a class and the expected status.
    // The rows show that names are 1 to 255 bytes long, clash without regard to case only under
    // the same parent or among top-level objects, and that a Dialog is refused under a group or a
    // dialog.
    struct row {
        const char *what;
        obj *parent;
        std::string name;
        uint16_t class_id;
        int status;
    } rows[] = {
        {"empty name", d, "", CLS_CHECKBOX, DLG_E_NO_OBJECT},
        {"256 bytes", d, std::string(256, 'n'), CLS_CHECKBOX, DLG_E_NO_OBJECT},
        {"255 bytes", d, std::string(255, 'n'), CLS_CHECKBOX, DLG_OK},
        {"dialog in a group", g, "Inner", CLS_DIALOG, DLG_E_PLACE},
        {"dialog in a dialog", d, "Inner", CLS_DIALOG, DLG_E_PLACE},
        {"check box in a check box", c, "Inner", CLS_CHECKBOX, DLG_E_PLACE},
        {"check box in a group", g, "Inner", CLS_CHECKBOX, DLG_OK},
        {"same name, other case", d, "CHECK", CLS_PUSHBUTTON, DLG_E_EXISTS},
        {"same name as a dialog", nullptr, "main", CLS_DIALOG, DLG_E_EXISTS},
        {"same name in another parent", g, "Check", CLS_CHECKBOX, DLG_OK},
        {"unknown class", d, "X", 999, DLG_E_VALUE},
        {"top-level check box", nullptr, "Loose", CLS_CHECKBOX, DLG_OK},
    };
    for (const row &r : rows) {
        SCOPED_TRACE(r.what);
        // o starts non-null, so the check below proves that a failed create writes nullptr instead
        // of leaving o as it was.
        obj *o = reinterpret_cast<obj *>(1);
        EXPECT_EQ(dlg_obj_create(s.get(), &o, r.parent, r.name, r.class_id), r.status);
        // A successful create sets o; every failing row leaves it nullptr.
        EXPECT_EQ(o == nullptr, r.status != DLG_OK);
    }
}

TEST_F(DlgObjects, InitialFlagsAndIds)
{
    obj *d = dialog("Main");
    obj *c = mk(d, "Check", CLS_CHECKBOX);
    obj *e = mk(d, "Edit", CLS_EDITTEXT);
    obj *t = mk(d, "Text", CLS_STATICTEXT);
    // A dialog starts sensitive but invisible, as top-level objects do, while children start
    // visible.
    EXPECT_EQ(d->flags, O_SENSITIVE);
    EXPECT_EQ(c->flags, O_VISIBLE | O_SENSITIVE | O_FOCUSABLE);
    // EditText is the only class here that also gets O_TAB_ON_ENTER.
    EXPECT_EQ(e->flags, O_VISIBLE | O_SENSITIVE | O_FOCUSABLE | O_TAB_ON_ENTER);
    EXPECT_EQ(t->flags, O_VISIBLE | O_SENSITIVE);
    // Ids are handed out in creation order, one apart.
    EXPECT_EQ(c->id + 1, e->id);
    EXPECT_EQ(dlg_obj_by_id(s.get(), e->id), e);

    // The counter wraps to 1, skipping ids in use (System 1, Application 2,
    // then the objects above).
    s->dlg->next_obj_id = 0xFFFFFFFE;
    // With the counter set to 0xFFFFFFFE, a takes the last 32-bit id. The counter then wraps and
    // skips 0 and every id in use, so b lands just after t.
    obj *a = mk(d, "A", CLS_CHECKBOX);
    obj *b = mk(d, "B", CLS_CHECKBOX);
    EXPECT_EQ(a->id, 0xFFFFFFFFu);
    ASSERT_EQ(s->dlg->system_id, 1u);
    ASSERT_EQ(s->dlg->application_id, 2u);
    ASSERT_EQ(d->id, 3u);
    EXPECT_EQ(b->id, t->id + 1);
    // Id 0 never names an object.
    EXPECT_EQ(dlg_obj_by_id(s.get(), 0), nullptr);
}

TEST_F(DlgObjects, DeletedNamesMayBeTakenAgain)
{
    obj *d = dialog("Main");
    obj *ok = mk(d, "OK", CLS_PUSHBUTTON);
    obj *o = nullptr;
    // "ok" clashes with "OK" because sibling names are compared without regard to case.
    EXPECT_EQ(dlg_obj_create(s.get(), &o, d, "ok", CLS_PUSHBUTTON), DLG_E_EXISTS);
    EXPECT_EQ(dlg_obj_delete(s.get(), ok), DLG_OK);
    EXPECT_EQ(dlg_obj_child(d->children, "ok"), nullptr) << "a deleted object has no name";
    obj *again = mk(d, "ok", CLS_PUSHBUTTON);
    ASSERT_NE(again, nullptr);
    // The deleted object stays in children with O_DELETED set, so the first lookup by name skips
    // it and finds the new object.
    EXPECT_EQ(d->children.size(), 2u) << "both stay until the browser was told";
    EXPECT_EQ(dlg_obj_child(d->children, "OK"), again);
    // A second delete of an object already marked deleted fails with DLG_E_NO_OBJECT.
    EXPECT_EQ(dlg_obj_delete(s.get(), ok), DLG_E_NO_OBJECT) << "deleted twice";
}

TEST_F(DlgObjects, ParentMayRefuseDelete)
{
    obj *d = dialog("Main");
    obj *c = mk(d, "Check", CLS_CHECKBOX);
    // A nonzero refuse_delete_status makes the parent's slot refuse; delete then returns that
    // status unchanged and does not mark the object.
    w.refuse_delete_status = DLG_E_VALUE;
    EXPECT_EQ(dlg_obj_delete(s.get(), c), DLG_E_VALUE);
    EXPECT_FALSE(c->has(O_DELETED));
    // Status 0 lets the parent accept the delete.
    w.refuse_delete_status = 0;
    EXPECT_EQ(dlg_obj_delete(s.get(), c), DLG_OK);
    EXPECT_TRUE(c->has(O_DELETED));
}

// Init slot that always fails, so that a create must undo everything it registered.
int failing_init(ssn *, obj *)
{
    return DLG_E_VALUE;
}
// Copy slot that always fails, so that a copy must undo the objects it made so far.
int failing_copy(ssn *, obj *, const obj *, int)
{
    return DLG_E_MEMORY;
}

TEST_F(DlgObjects, FailedInitOrCopyLeavesNothing)
{
    obj *d = dialog("Main");
    obj *g = mk(d, "Group", CLS_GROUPBOX);
    mk(g, "Image", CLS_IMAGE);
    // The id table's size before the failing calls; it must be the same afterwards.
    size_t objects = s->dlg->by_id.size();
    // Only Image's copy slot fails, so copying the group fails inside its subtree.
    test_classes[CLS_IMAGE].m.copy = failing_copy;
    obj *o = nullptr;
    // Copies g into d as "Copy"; after the failure d must still hold only g.
    EXPECT_EQ(dlg_obj_copy(s.get(), &o, d, g, "Copy", 0), DLG_E_MEMORY);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(s->dlg->by_id.size(), objects);
    EXPECT_EQ(d->children.size(), 1u);

    test_classes[CLS_IMAGE].m.init = failing_init;
    // Cleared so that any destroy call made during the failed create shows up.
    w.destroyed.clear();
    EXPECT_EQ(dlg_obj_create(s.get(), &o, d, "Image", CLS_IMAGE), DLG_E_VALUE);
    EXPECT_EQ(o, nullptr);
    EXPECT_EQ(s->dlg->by_id.size(), objects);
    // The failed create does not keep the name "Image" under d.
    EXPECT_EQ(dlg_obj_child(d->children, "Image"), nullptr);
    EXPECT_TRUE(w.destroyed.empty()) << "no destroy for a class part never made";
}

TEST_F(DlgObjects, DepthIsCapped)
{
    obj *p = dialog("Main");
    // The dialog has depth 0, and each pass adds one group below the last, so the deepest group
    // has depth DLG_MAX_DEPTH - 1.
    for (uint32_t depth = 1; depth < DLG_MAX_DEPTH; depth++) {
        obj *g = nullptr;
        ASSERT_EQ(dlg_obj_create(s.get(), &g, p, "G", CLS_GROUPBOX), DLG_OK) << depth;
        p = g;
    }
    EXPECT_EQ(dlg_obj_depth(p), DLG_MAX_DEPTH - 1);
    obj *o = nullptr;
    // One more level would reach DLG_MAX_DEPTH, which is refused with DLG_E_PLACE.
    EXPECT_EQ(dlg_obj_create(s.get(), &o, p, "G", CLS_GROUPBOX), DLG_E_PLACE);
    // The path is "Main" (4 bytes) plus ".G" (2 bytes) for each of the DLG_MAX_DEPTH - 1 groups.
    EXPECT_EQ(dlg_obj_path(s.get(), p).size(), 4 + 2 * (DLG_MAX_DEPTH - 1));
    EXPECT_EQ(dlg_obj_root(p)->name, "Main");
}

TEST_F(DlgObjects, CleanupLeavesNoDanglingIds)
{
    obj *d = dialog("Main");
    obj *g = mk(d, "Group", CLS_GROUPBOX);
    obj *c = mk(g, "Check", CLS_CHECKBOX);
    obj *e = mk(d, "Edit", CLS_EDITTEXT);
    // The ids are copied first because cleanup frees the objects.
    uint32_t did = d->id, gid = g->id, cid = c->id, eid = e->id;
    // The cursor and the current object point at the dialog, the pending rule at a child of the
    // group about to go, and the dialog's remembered focus at that same child.
    s->dlg->cursor_id = did;
    s->dlg->current_id = did;
    s->dlg->pending_rule_id = cid;
    w.focus[did] = cid;

    // Delete only marks the group; cleanup then destroys it and its subtree.
    ASSERT_EQ(dlg_obj_delete(s.get(), g), DLG_OK);
    dlg_obj_cleanup(s.get(), g);
    EXPECT_EQ(w.destroyed, (std::vector<std::string>{"Check", "Group"})) << "children first";
    EXPECT_EQ(dlg_obj_by_id(s.get(), gid), nullptr);
    EXPECT_EQ(dlg_obj_by_id(s.get(), cid), nullptr);
    // The pending rule named Check, which is inside the removed subtree, so it is reset to 0.
    EXPECT_EQ(s->dlg->pending_rule_id, 0u);
    EXPECT_EQ(w.focus.count(did), 0u) << "the dialog forgot its focus object";
    // The current object is the dialog, which survives, so it stays.
    EXPECT_EQ(s->dlg->current_id, did);
    ASSERT_EQ(d->children.size(), 1u);
    EXPECT_EQ(d->children[0].get(), e);

    // A focus object elsewhere stays remembered.
    w.focus[did] = eid;
    // Removing x, which is not the focus object, leaves the dialog's focus entry alone.
    obj *x = mk(d, "X", CLS_CHECKBOX);
    ASSERT_EQ(dlg_obj_delete(s.get(), x), DLG_OK);
    dlg_obj_cleanup(s.get(), x);
    EXPECT_EQ(w.focus[did], eid);

    // Removing the dialog clears the cursor and the current object and frees every descendant, so
    // only System and Application remain.
    ASSERT_EQ(dlg_obj_delete(s.get(), d), DLG_OK);
    dlg_obj_cleanup(s.get(), d);
    EXPECT_EQ(s->dlg->cursor_id, 0u);
    EXPECT_EQ(s->dlg->current_id, 0u);
    EXPECT_EQ(dlg_obj_by_id(s.get(), eid), nullptr);
    EXPECT_EQ(s->dlg->top.size(), 2u);
    EXPECT_EQ(s->dlg->by_id.size(), 2u);
}

TEST_F(DlgObjects, NamesCssidsAndPaths)
{
    obj *d = dialog("Main");
    obj *g = mk(d, "Group", CLS_GROUPBOX);
    obj *c = mk(g, "OK", CLS_PUSHBUTTON);
    // The path joins the names from the top-level object down, with dots between them.
    EXPECT_EQ(dlg_obj_path(s.get(), c), "Main.Group.OK");
    // DLG_F_LOWER_PATHS makes the path lowercase.
    s->dlg->flags |= DLG_F_LOWER_PATHS;
    EXPECT_EQ(dlg_obj_path(s.get(), c), "main.group.ok");

    // css and id are fixture helpers that give an object's cssid and its decimal id.
    EXPECT_EQ(css(c), "vx-i" + id(c));
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, css(c)), c);
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, "vx-i" + id(g)), g) << "found before it was asked for";
    // Only an exact match is found: one extra digit finds nothing, and neither does the empty
    // string.
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, "vx-i" + id(c) + "0"), nullptr);
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, ""), nullptr);
    // Setting cssid together with cssid_set replaces the generated cssid, so the old "vx-i" name
    // no longer finds c.
    c->common->cssid = "okButton";
    c->common->cssid_set = true;
    EXPECT_EQ(css(c), "okButton");
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, "okButton"), c);
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, "vx-i" + id(c)), nullptr);
    ASSERT_EQ(dlg_obj_delete(s.get(), c), DLG_OK);
    EXPECT_EQ(dlg_obj_by_cssid(s.get(), d, "okButton"), nullptr) << "deleted objects are not found";
}

// ---------------------------------------------------------------- copy

using DlgCopy = DlgFixture;

TEST_F(DlgCopy, CopiesTheTreeWithoutDeletedChildren)
{
    obj *d = dialog("Main");
    obj *g = mk(d, "Group", CLS_GROUPBOX);
    obj *c = mk(g, "Check", CLS_CHECKBOX);
    obj *gone = mk(g, "Gone", CLS_CHECKBOX);
    // part(c) is the test class's part; the label checks that the copy slot carries class data
    // over.
    part(c).label = "Label";
    // O_SENSITIVE is cleared so that the copy shows whether flags are taken over.
    c->flags = static_cast<uint16_t>(c->flags & ~O_SENSITIVE);
    // Gone is deleted but stays in g's children until cleanup; the copy must leave it out.
    ASSERT_EQ(dlg_obj_delete(s.get(), gone), DLG_OK);

    obj *copy = nullptr;
    // A nullptr parent makes the copy a top-level object under the new name; its children keep
    // their names but get new ids.
    ASSERT_EQ(dlg_obj_copy(s.get(), &copy, nullptr, d, "Second", 0), DLG_OK);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->class_id, CLS_DIALOG);
    ASSERT_EQ(copy->children.size(), 1u);
    obj *g2 = copy->children[0].get();
    EXPECT_EQ(g2->name, "Group");
    ASSERT_EQ(g2->children.size(), 1u);
    obj *c2 = g2->children[0].get();
    EXPECT_EQ(c2->name, "Check");
    EXPECT_NE(c2->id, c->id);
    EXPECT_EQ(part(c2).label, "Label");
    EXPECT_FALSE(c2->has(O_SENSITIVE)) << "flags are taken over";
    EXPECT_EQ(dlg_obj_path(s.get(), c2), "Second.Group.Check");

    // Under a parent, and a name that exists there.
    obj *copy2 = nullptr;
    // A single object can be copied into another dialog under a new name.
    EXPECT_EQ(dlg_obj_copy(s.get(), &copy2, copy, c, "Check2", 0), DLG_OK);
    // g2 already holds "Check", and names clash without regard to case.
    EXPECT_EQ(dlg_obj_copy(s.get(), &copy2, g2, c, "check", 0), DLG_E_EXISTS);
}

TEST_F(DlgCopy, IntoItselfOrItsSubtreeIsRefused)
{
    obj *d = dialog("Main");
    obj *g = mk(d, "Group", CLS_GROUPBOX);
    obj *inner = mk(g, "Inner", CLS_GROUPBOX);
    size_t objects = s->dlg->by_id.size();
    obj *copy = nullptr;
    // The target parent is the template itself.
    EXPECT_EQ(dlg_obj_copy(s.get(), &copy, g, g, "Again", 0), DLG_E_PLACE);
    // The target parent is inside the template.
    EXPECT_EQ(dlg_obj_copy(s.get(), &copy, inner, g, "Again", 0), DLG_E_PLACE);
    EXPECT_EQ(copy, nullptr);
    // The refused copies registered no object.
    EXPECT_EQ(s->dlg->by_id.size(), objects);
    // A sibling of the template is fine.
    EXPECT_EQ(dlg_obj_copy(s.get(), &copy, d, inner, "Twin", 0), DLG_OK);
}

TEST_F(DlgCopy, DepthCapRemovesThePartialCopy)
{
    // A chain of 10 groups copied below an object at depth 250 would reach
    // beyond the cap.
    obj *t = dialog("Template");
    obj *p = t;
    // Builds the chain G0 to G9 under Template; t->children[0] is G0 with nine levels below it.
    for (int i = 0; i < 10; i++)
        p = mk(p, "G" + std::to_string(i), CLS_GROUPBOX);
    obj *deep = dialog("Deep");
    // Leaves deep at depth 250, so a copy of G0 would place G0 at depth 251 and G9 at 260.
    for (uint32_t depth = 1; depth <= 250; depth++)
        deep = mk(deep, "D", CLS_GROUPBOX);
    size_t objects = s->dlg->by_id.size();
    w.destroyed.clear();
    obj *copy = nullptr;
    EXPECT_EQ(dlg_obj_copy(s.get(), &copy, deep, t->children[0].get(), "C", 0), DLG_E_PLACE);
    EXPECT_EQ(copy, nullptr);
    // The partial copy is fully undone: no ids remain and deep gets no child.
    EXPECT_EQ(s->dlg->by_id.size(), objects);
    EXPECT_TRUE(deep->children.empty());
    EXPECT_FALSE(w.destroyed.empty()) << "the part made is freed through its slots";
}

// ---------------------------------------------------------------- dispatch

class DlgDispatch : public DlgFixture {
  protected:
    // The request lives in the fixture: a text answer points into it.
    rq &get(obj *o, std::string_view name, uint32_t flags = 0)
    {
        // Each call starts from a fresh request, so flags and a value from the previous call do
        // not carry over.
        r_ = rq{};
        rq &r = r_;
        r.send = &buf;
        r.flags = flags;
        // Splits "name[index]": for "items[12]" open is 5, the name is "items", index_p points at
        // "12" and index_l is 9 - 5 - 2 = 2.
        size_t open = name.find('[');
        if (open != std::string_view::npos) {
            r.name = name.substr(0, open);
            // index_p points into the caller's string, so that string must outlive the request.
            r.index_p = name.data() + open + 1;
            r.index_l = static_cast<uint32_t>(name.size() - open - 2);
            r.has_index = true;
        } else {
            r.name = name;
        }
        // The status is kept in last, because the function returns the request.
        last = dlg_get(s.get(), o, &r);
        return r;
    }
    rq r_;
    int last = 0;
};

TEST_F(DlgDispatch, ClassAttribute)
{
    obj *d = dialog("Main");
    obj *l = mk(d, "List", CLS_LISTBOX);
    rq &r = get(l, "CLASS");
    EXPECT_EQ(last, DLG_OK);
    // RQ_FOUND reports that an attribute of that name was matched.
    EXPECT_TRUE(r.flags & RQ_FOUND);
    ASSERT_EQ(r.v.type, T_STRING);
    EXPECT_EQ(std::string(r.v.v.s.p, r.v.v.s.l), "ListBox");
    // DLG_F_LOWER_CLASSES makes the class name lowercase.
    s->dlg->flags |= DLG_F_LOWER_CLASSES;
    get(l, "class");
    // r refers to r_, so it shows the newest call's answer.
    EXPECT_EQ(std::string(r.v.v.s.p, r.v.v.s.l), "listbox");
    get(dlg_obj_by_id(s.get(), s->dlg->system_id), "Class");
    // System's class name is lowercase too, since the flag stays set.
    EXPECT_EQ(std::string(r.v.v.s.p, r.v.v.s.l), "system");
    get(l, "class[1]");
    EXPECT_EQ(last, DLG_E_ATTRIBUTE) << "class takes no index";
}

TEST_F(DlgDispatch, GetTable)
{
    obj *d = dialog("Main");
    obj *c = mk(d, "Check", CLS_CHECKBOX);
    part(c).value = -5;
    part(c).label = "Hello";
    part(c).items["12"] = "twelve";
    struct row {
        const char *name;
        uint32_t flags;
        int status;
        bool found;
        const char *value;  // "" for none
    } rows[] = {
        {"value", 0, DLG_OK, true, "-5"},
        {"LABEL", 0, DLG_OK, true, "Hello"},
        {"items[12]", 0, DLG_OK, true, "twelve"},
        {"label[1]", 0, DLG_E_ATTRIBUTE, false, ""},
        {"data", 0, DLG_E_ATTRIBUTE, false, ""},  // SET only
        {"nosuch", 0, DLG_E_ATTRIBUTE, false, ""},
        {"nosuch", RQ_IGNORE, DLG_OK, false, ""},
        {"common", 0, DLG_OK, true, "0"},
    };
    // The value column is empty where no value is checked; otherwise the answer is read as an
    // integer or as text according to its type.
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.name);
        rq &r = get(c, rw.name, rw.flags);
        EXPECT_EQ(last, rw.status);
        EXPECT_EQ((r.flags & RQ_FOUND) != 0, rw.found);
        if (*rw.value) {
            std::string v = r.v.type == T_INT ? std::to_string(r.v.v.i) : std::string(r.v.v.s.p, r.v.v.s.l);
            EXPECT_EQ(v, rw.value);
        }
    }
}

TEST_F(DlgDispatch, SetTypesAndIgnoreErrors)
{
    obj *d = dialog("Main");
    obj *c = mk(d, "Check", CLS_CHECKBOX);
    struct row {
        const char *what;
        const char *name;
        uint32_t type;
        uint32_t flags;
        int status;
        bool found;
        bool called;
    } rows[] = {
        {"integer", "value", T_INT, RQ_LAST, DLG_OK, true, true},
        {"text to an integer", "value", T_STRING, RQ_LAST, DLG_E_VALUE, true, false},
        {"text to an integer, ignored", "value", T_STRING, RQ_LAST | RQ_IGNORE, DLG_OK, false, false},
        {"no value to an integer", "value", T_NONE, RQ_LAST, DLG_E_VALUE, true, false},
        {"bytes to a text", "label", T_BINARY, RQ_LAST, DLG_E_VALUE, true, false},
        {"bytes", "data", T_BINARY, RQ_LAST, DLG_OK, true, true},
        {"unknown", "nosuch", T_INT, RQ_LAST, DLG_E_ATTRIBUTE, false, false},
        {"unknown, ignored", "nosuch", T_INT, RQ_LAST | RQ_IGNORE, DLG_OK, false, false},
        {"GET only", "class", T_INT, RQ_LAST, DLG_E_ATTRIBUTE, false, false},
        {"common attribute", "Common", T_INT, RQ_LAST, DLG_OK, true, true},
    };
    for (const row &rw : rows) {
        SCOPED_TRACE(rw.what);
        // O_CHANGED is cleared before each row, so its state after dlg_set shows whether this
        // row's class slot ran.
        dlg_obj_changed(c);
        c->flags = static_cast<uint16_t>(c->flags & ~O_CHANGED);
        // common_sets counts SETs that reached the common table, the other way a row can count as
        // called.
        int common_before = w.common_sets;
        rq r;
        r.send = &buf;
        r.name = rw.name;
        r.flags = rw.flags;
        r.v.type = rw.type;
        // Both the integer and the text fields are filled, so one setup serves every value type.
        r.v.v.i = 42;
        r.v.v.s.p = "xy";
        r.v.v.s.l = 2;
        EXPECT_EQ(dlg_set(s.get(), c, &r), rw.status);
        // With RQ_IGNORE a type error or an unknown name yields DLG_OK and also leaves RQ_FOUND
        // clear.
        EXPECT_EQ((r.flags & RQ_FOUND) != 0, rw.found);
        EXPECT_EQ(c->has(O_CHANGED) || w.common_sets != common_before, rw.called);
    }
    // Only the integer row changed the value; later rows that failed left it alone.
    EXPECT_EQ(part(c).value, 42);
}

TEST_F(DlgDispatch, NoCommonClassesNeverReachTheCommonTable)
{
    obj *sys = dlg_obj_by_id(s.get(), s->dlg->system_id);
    int before = w.common_sets;
    // System has no common part, so "common" is unknown to it; ignoring errors turns only the
    // status into DLG_OK.
    EXPECT_EQ(set_int(sys, "common", 1), DLG_E_ATTRIBUTE);
    EXPECT_EQ(set_int(sys, "common", 1, RQ_IGNORE), DLG_OK);
    get(sys, "common");
    EXPECT_EQ(last, DLG_E_ATTRIBUTE);
    // Neither the SETs nor the GET reached the common table.
    EXPECT_EQ(w.common_sets, before);
}

TEST_F(DlgDispatch, SlotStatusUnderIgnoreErrors)
{
    obj *d = dialog("Main");
    obj *c = mk(d, "Check", CLS_CHECKBOX);
    // A forward that is not the last call fails in the slot; ignore-errors
    // turns the slot's status into 0.
    EXPECT_EQ(set_int(c, "synced", 1, 0), DLG_E_PROTOCOL);
    EXPECT_EQ(set_int(c, "synced", 1, RQ_IGNORE), DLG_OK);
}

}  // namespace
