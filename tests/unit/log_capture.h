// A captured log for tests: the log goes to a fresh file while the capture
// lives, and its lines are read back without time and process id.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "vest/util/gdebug.h"

// Sends the log to a fresh file with the given flags; lines() returns the
// texts written so far as "N2: text" (without time and process id).
class LogCapture {
  public:
    explicit LogCapture(const char *flags = "*3")
    {
        const char *tmp = getenv("TMPDIR");
        std::string tmpl = std::string(tmp && *tmp ? tmp : "/tmp") + "/vx-log-XXXXXX";
        std::vector<char> buf(tmpl.begin(), tmpl.end());
        buf.push_back(0);
        int fd = mkstemp(buf.data());
        EXPECT_GE(fd, 0);
        if (fd >= 0)
            close(fd);
        path_ = buf.data();
        gdebug_set_target(flags, fopen(path_.c_str(), "w")); // the log module closes it
    }
    ~LogCapture()
    {
        gdebug_set_target("", stderr);
        unlink(path_.c_str());
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::vector<std::string> lines() const
    {
        std::ifstream in(path_, std::ios::binary);
        std::vector<std::string> out;
        for (std::string l; std::getline(in, l);) {
            size_t p = l.find(") ");
            if (p != std::string::npos && l.size() > p + 4 && l[p + 4] == ':')
                out.push_back(l.substr(p + 2));
        }
        return out;
    }
    bool has(const std::string &line) const { return count(line) > 0; }
    int count(const std::string &line) const
    {
        int n = 0;
        for (const std::string &l : lines())
            if (l == line)
                n++;
        return n;
    }
    // The first line that starts with prefix, or "".
    std::string starting(const std::string &prefix) const
    {
        for (const std::string &l : lines())
            if (l.compare(0, prefix.size(), prefix) == 0)
                return l;
        return "";
    }
    std::string text() const
    {
        std::string s;
        for (const std::string &l : lines())
            s += l + "\n";
        return s;
    }

    bool contains(const std::string &part) const { return text().find(part) != std::string::npos; }
    // Lines of category cat.
    std::vector<std::string> of(char cat) const
    {
        std::vector<std::string> out;
        for (const std::string &l : lines())
            if (!l.empty() && l[0] == cat)
                out.push_back(l);
        return out;
    }

  private:
    std::string path_;
};
