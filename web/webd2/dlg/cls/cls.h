// The class descriptors of the dialog model. Each built-in class has one
// constant descriptor, c_ followed by the class name in lower case; a class
// whose behaviour is written lives in a file of its own in this folder
// (cls_<name>.cpp), the others are defined together in cls_builtin.cpp.
#pragma once

#include "web/webd2/dlg/dlg_model.h"

extern const cls c_system;
extern const cls c_application;
extern const cls c_checkbox;
extern const cls c_combobox;
extern const cls c_dialog;
extern const cls c_edittext;
extern const cls c_groupbox;
extern const cls c_htmlview;
extern const cls c_image;
extern const cls c_listbox;
extern const cls c_listboxheader;
extern const cls c_menubar;
extern const cls c_menu;
extern const cls c_menuitem;
extern const cls c_windowmenu;
extern const cls c_poptext;
extern const cls c_progressbar;
extern const cls c_pushbutton;
extern const cls c_radiobutton;
extern const cls c_separator;
extern const cls c_splitter;
extern const cls c_statictext;
extern const cls c_statusbar;
extern const cls c_tabbox;
extern const cls c_toolbar;
extern const cls c_tree;

// The template of plug-in classes: their slots. Name, flags and attributes
// come from START (dlg_create).
extern const cls c_plugin;
