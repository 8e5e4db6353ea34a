// vxform: a small form, the customer record. It connects like vxdemo (an
// inherited VX_DLG_FD, else --dlg-host/--dlg-port or VX_DLG_HOST/
// VX_DLG_PORT) and shows one dialog with labels, text fields (a multi-line
// note among them), a country list, a check box, two radio buttons, a
// progress bar, a separator and the buttons OK and Cancel. OK reads back
// what was entered and shows it in a popup (a record without a name gets a
// warning), then the form runs again; Cancel ends the program. The progress
// bar shows how much of the record is filled in. What the program reads is
// also reported on stderr, one line per field.
#include "demo_main.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

void usage()
{
    std::fprintf(stderr, "usage: vxform [--dlg-host HOST] [--dlg-port PORT]\n"
                         "  without VX_DLG_FD, connects to HOST (default: $VX_DLG_HOST, else localhost)\n"
                         "  on PORT (default: $VX_DLG_PORT)\n");
}

constexpr std::int32_t ok_rule = 1;
constexpr std::int32_t cancel_rule = 2;

constexpr std::string_view countries = "Austria\nBelgium\nDenmark\nFrance\nGermany\nItaly\nNetherlands\n"
                                       "Norway\nPortugal\nSpain\nSweden\nSwitzerland\nUnited Kingdom\nOther";

// Layout in character cells: a label column and a field column.
constexpr std::int32_t label_x = 0, label_w = 11, field_x = 12, field_w = 36;

const char *call_name(vxdlg::call c)
{
    switch (c) {
    case vxdlg::call::create: return "CREATE";
    case vxdlg::call::set: return "SET";
    case vxdlg::call::get: return "GET";
    case vxdlg::call::draw: return "DRAW";
    default: return "call";
    }
}

void place(vxdlg::batch &b, std::string_view path, std::int32_t x, std::int32_t y, std::int32_t w, std::int32_t h)
{
    b.set(path, "x", x);
    b.set(path, "y", y);
    b.set(path, "w", w);
    b.set(path, "h", h);
}

// A label and its field on one row.
void row(vxdlg::batch &b, std::string_view name, std::string_view cls, std::string_view label, std::int32_t y,
         std::int32_t h = 1)
{
    const std::string field = "form." + std::string(name);
    const std::string text = field + "_label";
    b.create(text, "StaticText");
    b.set(text, "text", label);
    b.set(text, "align", "right");
    place(b, text, label_x, y, label_w, 1);
    b.create(field, cls);
    place(b, field, field_x, y, field_w, h);
}

bool build_and_draw(vxdlg::session &dlg)
{
    vxdlg::batch b;
    b.async(1);  // every call runs, whatever the ones before answer
    b.create("form", "Dialog");
    b.set("form", "title", "Customer record");
    b.set("form", "w", 50);
    b.set("form", "h", 18);
    b.set("form", "margin", 1);
    b.set("form", "help", "Fill in the customer's record. OK shows what was entered; Cancel ends the form.");

    row(b, "name", "EditText", "Name", 1);
    b.set("form.name", "maxchars", 80);
    row(b, "email", "EditText", "E-mail", 3);
    b.set("form.email", "maxchars", 120);
    row(b, "country", "PopText", "Country", 5);
    b.set("form.country", "content", countries);
    b.set("form.country", "activeline", 5);
    row(b, "note", "EditText", "Note", 7, 3);
    b.set("form.note", "multiline", 1);
    b.set("form.note", "tabonenter", 0);  // Enter starts a new line

    b.create("form.newsletter", "CheckBox");
    b.set("form.newsletter", "text", "Send the newsletter");
    place(b, "form.newsletter", field_x, 11, field_w, 1);

    b.create("form.kind_label", "StaticText");
    b.set("form.kind_label", "text", "Customer");
    b.set("form.kind_label", "align", "right");
    place(b, "form.kind_label", label_x, 13, label_w, 1);
    b.create("form.private", "RadioButton");
    b.set("form.private", "text", "Private");
    place(b, "form.private", field_x, 13, 12, 1);
    b.create("form.business", "RadioButton");
    b.set("form.business", "text", "Business");
    place(b, "form.business", field_x + 13, 13, 14, 1);
    b.set("form.private", "active", 1);

    row(b, "progress", "ProgressBar", "Complete", 15);
    b.set("form.progress", "max", 4);
    b.set("form.progress", "text", "%% of the record");

    b.create("form.rule", "Separator");
    place(b, "form.rule", field_x, 16, field_w, 1);

    b.create("form.ok", "PushButton");
    b.set("form.ok", "text", "OK");
    b.set("form.ok", "rule", ok_rule);
    place(b, "form.ok", field_x + field_w - 22, 17, 10, 1);
    b.create("form.cancel", "PushButton");
    b.set("form.cancel", "text", "Cancel");
    b.set("form.cancel", "rule", cancel_rule);
    place(b, "form.cancel", field_x + field_w - 11, 17, 11, 1);
    b.set("form", "cr", ok_rule);
    const std::size_t draw = b.draw("form");

    const vxdlg::response r = dlg.send(b);
    demo::report_failures(r, call_name);
    const vxdlg::result *d = r.at(draw);
    return d != nullptr && d->ok();
}

// What the user entered.
struct record {
    std::string name, email, country, note, kind;
    bool newsletter = false;

    int filled() const { return !name.empty() + !email.empty() + !country.empty() + !note.empty(); }
};

std::string text_of(const vxdlg::result *r)
{
    return r && r->ok() && (r->val.type == vxdlg::value_type::text || r->val.type == vxdlg::value_type::bytes)
               ? r->val.data
               : std::string();
}

// One GET (a GET is the last call of its request): the text, or empty.
std::string get_text(vxdlg::session &dlg, std::string_view path, std::string_view attribute)
{
    const vxdlg::result r = dlg.get(path, attribute);
    if (!r.ok())
        std::fprintf(stderr, "GET %s: status %d\n", std::string(attribute).c_str(), static_cast<int>(r.status));
    return text_of(&r);
}

record read_record(vxdlg::session &dlg)
{
    record rec;
    rec.name = get_text(dlg, "form.name", "content");
    rec.email = get_text(dlg, "form.email", "content");
    rec.country = get_text(dlg, "form.country", "line");
    rec.note = get_text(dlg, "form.note", "content");
    const vxdlg::result n = dlg.get("form.newsletter", "active");
    rec.newsletter = n.ok() && n.val.is_int() && n.val.integer != 0;
    rec.kind = get_text(dlg, "form.private", "activebtn") == "form.business" ? "Business" : "Private";
    std::fprintf(stderr, "name '%s'\nemail '%s'\ncountry '%s'\nnote '%s'\nnewsletter %d\nkind %s\n", rec.name.c_str(),
                 rec.email.c_str(), rec.country.c_str(), rec.note.c_str(), rec.newsletter ? 1 : 0, rec.kind.c_str());
    return rec;
}

void show(vxdlg::session &dlg, const record &rec)
{
    vxdlg::popup_args p;
    p.third = 1;  // Escape closes it
    p.buttons = {"OK"};
    if (rec.name.empty()) {
        p.first = 2;  // a warning
        p.title = "Name missing";
        p.text = "A customer record needs a name.";
    } else {
        p.first = 1;  // information
        p.title = "Customer record";
        p.text = "Name: " + rec.name + "\nE-mail: " + (rec.email.empty() ? "-" : rec.email) + "\nCountry: " +
                 rec.country + "\nCustomer: " + rec.kind + "\nNewsletter: " + (rec.newsletter ? "yes" : "no") +
                 "\nNote: " + (rec.note.empty() ? "-" : rec.note);
    }
    const vxdlg::result r = dlg.popup(p);
    if (!r.ok())
        std::fprintf(stderr, "POPUP: status %d\n", static_cast<int>(r.status));
}

// Runs the form until Cancel; false when it cannot be run.
bool run_form(vxdlg::session &dlg)
{
    std::string focus = "form.name";
    for (;;) {
        const vxdlg::result r = dlg.run(focus);
        if (!r.ok() || r.code != vxdlg::result_code::run) {
            std::fprintf(stderr, "DO: status %d\n", static_cast<int>(r.status));
            return false;
        }
        std::fprintf(stderr, "rule %d from '%s'\n", static_cast<int>(r.rule), r.path.c_str());
        if (r.rule == cancel_rule)
            return true;
        const record rec = read_record(dlg);
        const std::int32_t st = dlg.set("form.progress", "value", rec.filled());
        if (st != 0)
            std::fprintf(stderr, "SET value: status %d\n", static_cast<int>(st));
        if (r.rule == ok_rule)
            show(dlg, rec);
        focus = rec.name.empty() ? "form.name" : "form.ok";
    }
}

}  // namespace

int main(int argc, char **argv)
{
    return demo::run_main(argc, argv, usage, [](vxdlg::connection &conn, vxdlg::session &dlg) {
        if (build_and_draw(dlg) && run_form(dlg)) {
            std::fprintf(stderr, "cancelled, closing the form\n");
            const std::int32_t st = dlg.close_all();
            if (st != 0)
                std::fprintf(stderr, "CLOSE ALL: status %d\n", static_cast<int>(st));
            return 0;
        }
        std::fprintf(stderr, "waiting for the end of the session\n");
        conn.wait_closed();
        std::fprintf(stderr, "the server closed the connection\n");
        return 0;
    });
}
