// DLG v1: after the DLG greeting the application reads the driver
// properties and confirms them; then the connection speaks DLG v2.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

struct wctx;
struct conn;

// Receive handler of the application connection in DLG v1 (SSN_DLGV1).
// 0 keep, 1 fail.
int dlgv1_recv(wctx *w, conn *c);

// The driver properties in their DLG v1 (get) and DLG v2 (set) forms.
std::string sd_driver_properties(std::string_view driver, int32_t zip, bool v2);
// Whether a DLG v1 SET value equals the expected one, blanks removed and
// compared without regard to ASCII case.
bool sd_driver_properties_match(std::string_view value, std::string_view expected);
