// The owned, self-wiping text of the application copies and of the records
// that keep credentials, and the owning pointer of an application copy. The
// session records need no more of the application configuration than this.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

// An owned text that is overwritten with zero bytes before its memory is
// released or replaced. An empty text is the unset text (it owns no memory).
// A text marked literal came from the browser: it is never scanned for tokens.
class app_text {
  public:
    app_text() = default;
    explicit app_text(std::string_view v) { assign(v); }
    ~app_text() { clear(); }
    app_text(const app_text &o) : literal_(o.literal_) { assign(o.view()); }
    app_text &operator=(const app_text &o);
    app_text(app_text &&o) noexcept;
    app_text &operator=(app_text &&o) noexcept;

    // Replaces the text (the old one is wiped first); throws std::bad_alloc.
    // Keeps the literal mark.
    void assign(std::string_view v);
    // A text of n bytes, zero-filled, to be written through data().
    void reset(size_t n);
    void clear();

    bool empty() const { return len_ == 0; }
    size_t size() const { return len_; }
    const char *c_str() const { return buf_ ? buf_.get() : ""; }
    char *data() { return buf_.get(); }
    std::string_view view() const { return buf_ ? std::string_view(buf_.get(), len_) : std::string_view(); }
    bool literal() const { return literal_; }
    void set_literal(bool l) { literal_ = l; }

  private:
    std::unique_ptr<char[]> buf_; // len_ + 1 bytes, zero-terminated
    size_t len_ = 0;
    bool literal_ = false;
};

using app_text_list = std::vector<app_text>;

// One application record (config_app.h); a session owns its resolved copy.
struct app;
using app_ptr = std::unique_ptr<app>;
