// Pieces the application-start files (the start-service client, the DLG
// port, DLG v1) share among themselves.
#pragma once

#include <cstdint>

#include "web/webd2/config.h"

namespace {

inline const conf_limits &limits() { return g_conf->limits; }

inline uint32_t get32(const char *p)
{
    return (uint32_t)(uint8_t)p[0] << 24 | (uint32_t)(uint8_t)p[1] << 16 | (uint32_t)(uint8_t)p[2] << 8 |
           (uint32_t)(uint8_t)p[3];
}
inline void set32(char *p, uint32_t v)
{
    p[0] = (char)(v >> 24);
    p[1] = (char)(v >> 16);
    p[2] = (char)(v >> 8);
    p[3] = (char)v;
}

} // namespace
