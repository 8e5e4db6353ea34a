// vxdlg: the ways to the server: an inherited descriptor, a session's DLG
// port, and the choice between them from the environment and arguments.
#include "vxdlg.h"

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

namespace vxdlg {

namespace {

// Throws error made from the errc code and the message, so every refusal in this file reaches the
// caller as the same exception type.
[[noreturn]] void fail(errc e, const std::string &what)
{
    throw error(make_error_code(e), what);
}

// Returns nullopt only when the variable is unset, so a variable set to an empty string still
// counts as given.
std::optional<std::string> env(const char *name)
{
    const char *v = std::getenv(name);
    if (v == nullptr)
        return std::nullopt;
    return std::string(v);
}

// Value of "--name value" or "--name=value" at args[i]; advances i past a
// separate value.
std::optional<std::string> option(std::span<const char *const> args, std::size_t &i, std::string_view name)
{
    // A null entry in args is read as an empty string and so matches no option.
    const std::string_view a = args[i] != nullptr ? std::string_view(args[i]) : std::string_view();
    if (a == name) {
        // "--name" as the last argument, or followed by a null entry, has no value to take and is
        // refused with no_endpoint.
        if (i + 1 >= args.size() || args[i + 1] == nullptr)
            fail(errc::no_endpoint, "option " + std::string(name) + " needs a value");
        return std::string(args[++i]);
    }
    // The character right after the name must be '=', so for name "--dlg-port" the argument
    // "--dlg-port=7000" gives "7000", "--dlg-portx" gives nothing, and "--dlg-port=" gives an
    // empty string.
    if (a.size() > name.size() && a.starts_with(name) && a[name.size()] == '=')
        return std::string(a.substr(name.size() + 1));
    return std::nullopt;
}

// connect() that survives a signal: after EINTR the connection attempt goes
// on in the background, so wait for it and take its result.
int connect_once(int fd, const sockaddr *addr, socklen_t len)
{
    // Returns 0 on success or the errno value, read before any other call can change it.
    if (::connect(fd, addr, len) == 0)
        return 0;
    if (errno != EINTR)
        return errno;
    // A timeout of -1 waits with no limit for the socket to become writable, which marks the end
    // of the background attempt; an EINTR here just polls again.
    pollfd p{fd, POLLOUT, 0};
    while (::poll(&p, 1, -1) < 0)
        if (errno != EINTR)
            return errno;
    int err = 0;
    socklen_t l = sizeof err;
    // SO_ERROR holds the outcome of the background attempt: 0 for a connection, otherwise the
    // error it failed with.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &l) < 0)
        return errno;
    return err;
}

} // namespace

endpoint endpoint_from(std::span<const char *const> args)
{
    std::optional<std::string> host, port;
    // Because option moves i past a separate value, that value is never scanned as an option
    // itself; a later occurrence overrides an earlier one, and unknown arguments are skipped.
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (auto v = option(args, i, "--dlg-host"))
            host = std::move(v);
        else if (auto p = option(args, i, "--dlg-port"))
            port = std::move(p);
    }
    // Each field falls back to the environment on its own, so "--dlg-port 7000" can be combined
    // with a host taken from env_host.
    if (!host)
        host = env(env_host);
    if (!port)
        port = env(env_port);
    // A missing field becomes an empty string: connect_auto refuses an empty port, and
    // connect_port reads an empty host as localhost.
    return endpoint{host.value_or(std::string()), port.value_or(std::string())};
}

connection connection::connect_inherited()
{
    const auto text = env(env_fd);
    if (!text)
        fail(errc::bad_descriptor, std::string(env_fd) + " is not set");
    int fd = -1;
    const char *b = text->data();
    const char *e = b + text->size();
    // from_chars skips no whitespace and accepts no sign other than '-', so "5x" fails on end !=
    // e, " 5" fails on ec, and "-1" is parsed and then refused by fd < 0.
    const auto [end, ec] = std::from_chars(b, e, fd);
    if (text->empty() || ec != std::errc{} || end != e || fd < 0)
        fail(errc::bad_descriptor, std::string(env_fd) + " is not a descriptor number: '" + *text + "'");
    // F_GETFD fails on a closed descriptor; the flags it returns are kept so that FD_CLOEXEC can
    // be added to them below.
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags < 0)
        fail(errc::bad_descriptor, std::string(env_fd) + " names no open descriptor (" + *text + ")");
    int type = 0;
    socklen_t len = sizeof type;
    // For a descriptor that is not a socket, getsockopt with SO_TYPE fails.
    if (::getsockopt(fd, SOL_SOCKET, SO_TYPE, &type, &len) < 0)
        fail(errc::bad_descriptor,
             std::string(env_fd) + " names a descriptor that is not a socket (" + *text + ")");
    if (type != SOCK_STREAM)
        fail(errc::bad_descriptor,
             std::string(env_fd) + " names a socket that is not a stream (" + *text + ")");
    // Taken over from here on: programs that the application starts do not
    // get it.
    (void)::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    return adopt(unique_fd(fd));
}

connection connection::connect_port(std::string_view host, std::string_view port)
{
    // An empty port is refused before any name lookup.
    if (port.empty())
        fail(errc::no_endpoint, "no DLG port given");
    const std::string h(host.empty() ? std::string_view("localhost") : host);
    const std::string p(port);
    addrinfo hints{};
    // AF_UNSPEC lets the lookup return IPv4 and IPv6 addresses alike; they are tried in the order
    // the list gives them.
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *found = nullptr;
    const int rc = ::getaddrinfo(h.c_str(), p.c_str(), &hints, &found);
    if (rc != 0)
        fail(errc::resolve_failed, "cannot resolve '" + h + "' port '" + p + "': " +
                                       (rc == EAI_SYSTEM ? std::strerror(errno) : ::gai_strerror(rc)));
    // The address list is freed on every way out of this function, throws included.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, &::freeaddrinfo);

    // ECONNREFUSED is reported only if the lookup gave an empty list; otherwise the loop
    // overwrites it.
    int last = ECONNREFUSED;
    for (const addrinfo *ai = list.get(); ai != nullptr; ai = ai->ai_next) {
        // SOCK_CLOEXEC keeps programs the application starts from getting the socket; a socket
        // whose connect fails is closed by unique_fd when the next iteration begins.
        unique_fd s(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
        if (!s) {
            last = errno;
            continue;
        }
        last = connect_once(s.get(), ai->ai_addr, ai->ai_addrlen);
        if (last == 0)
            return adopt(std::move(s));
    }
    // Only the error from the last address tried is reported.
    throw error(std::error_code(last, std::system_category()), "connect to '" + h + "' port '" + p + "'");
}

connection connection::connect_auto(std::span<const char *const> args)
{
    // A set env_fd takes precedence over arguments and env_port; even an invalid value goes to
    // connect_inherited, which throws instead of falling back to a port.
    if (std::getenv(env_fd) != nullptr)
        return connect_inherited();
    const endpoint e = endpoint_from(args);
    if (e.port.empty())
        fail(errc::no_endpoint, std::string("no DLG connection: ") + env_fd +
                                    " is not set and no port is given (--dlg-port or " + env_port + ")");
    return connect_port(e.host, e.port);
}

connection connection::connect_auto(int argc, const char *const *argv)
{
    // argv[0] is skipped; with argc of 1 or less, or no argv, only the environment can supply the
    // endpoint.
    if (argc <= 1 || argv == nullptr)
        return connect_auto(std::span<const char *const>());
    return connect_auto(std::span<const char *const>(argv + 1, static_cast<std::size_t>(argc - 1)));
}

} // namespace vxdlg
