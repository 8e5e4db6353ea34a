// The users file: one user per line, "login:hash:group,group", where hash is
// a crypt(3) hash (yescrypt and the other methods of the system's libcrypt);
// empty lines and lines that begin with "#" are skipped. Passwords are
// checked with crypt(3) and a comparison in constant time.
#pragma once

#include <string>
#include <string_view>
#include <vector>

struct vsd_user {
    std::string login;
    std::string hash;
    std::vector<std::string> groups; // in file order, without blanks
};

// Looks login up in the users file (the first line of that login counts).
// 1 found (u filled), 0 no such user, -1 the file cannot be read (logged).
int vsd_user_find(const std::string &file, std::string_view login, vsd_user *u);

// 1 when password matches the user's hash, else 0 (also for a locked or
// unsupported hash). With u null a fixed hash is checked instead, so that an
// unknown login costs as much time as a known one; the result is then 0.
int vsd_password_check(const vsd_user *u, const char *password);
