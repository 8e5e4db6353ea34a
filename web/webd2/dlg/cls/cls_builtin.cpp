// The built-in class descriptors whose behaviour has no file of its own yet:
// name, flags, no attributes and no slots. A class that gets its behaviour
// moves its definition to cls_<name>.cpp; the registry below refers to the
// descriptors only by name.
#include "web/webd2/dlg/cls/cls.h"

const cls c_groupbox{"GroupBox", C_CONTAINER, {}, {}};
const cls c_listbox{"ListBox", C_CONTAINER | C_FOCUS, {}, {}};
const cls c_listboxheader{"ListBoxHeader", C_NO_DRAW, {}, {}};
const cls c_menubar{"MenuBar", C_CONTAINER | C_MENU, {}, {}};
const cls c_menu{"Menu", C_CONTAINER | C_MENU, {}, {}};
const cls c_menuitem{"MenuItem", 0, {}, {}};
const cls c_windowmenu{"WindowMenu", 0, {}, {}};
const cls c_separator{"Separator", 0, {}, {}};
const cls c_splitter{"Splitter", C_CONTAINER, {}, {}};
const cls c_statusbar{"StatusBar", C_CONTAINER, {}, {}};
const cls c_tabbox{"TabBox", C_CONTAINER | C_FOCUS | C_TAB_ON_ENTER, {}, {}};
const cls c_toolbar{"ToolBar", C_CONTAINER | C_MENU, {}, {}};
const cls c_tree{"Tree", C_FOCUS, {}, {}};

// Plug-in classes: their operations come with the plug-in controls.
const cls c_plugin{{}, 0, {}, {}};

// By class id.
const cls *const dlg_builtin_classes[CLS_FIRST_PLUGIN] = {
    &c_system,     &c_application, &c_checkbox,    &c_combobox,     &c_dialog,    &c_edittext, &c_groupbox,
    &c_htmlview,   &c_image,       &c_listbox,     &c_listboxheader, &c_menubar,  &c_menu,     &c_menuitem,
    &c_windowmenu, &c_poptext,     &c_progressbar, &c_pushbutton,   &c_radiobutton, &c_separator, &c_splitter,
    &c_statictext, &c_statusbar,   &c_tabbox,      &c_toolbar,      &c_tree,
};
