# vestwebd sample application file.
#
# Each section is one dialog application; the browser opens it at
# http://host:port/<section name>. The section [default] supplies values the
# other sections inherit; an empty item in a section stops the inheritance.

[default]
# The start service that launches applications (host:port or host:service);
# vestsd's sample configuration listens on 7950.
Server = localhost:7950
# Who may use the applications (access rules, as in vestwebd2.cfg).
Allow = 127.0.0.1
Allow = ::1
# Show start errors in the browser.
ShowStartErrors = 1

# A commented example application:
[demo]
Title = Demo application
# The program and its arguments, split into words at blanks (use quotes for
# words with blanks).
# $(VX_DEMO) is the server's environment variable VX_DEMO: scripts/run sets
# it to the built demo form (vxform). An installation names its program directly,
# such as /usr/local/bin/vxform, and lists it in vestsd's [Programs].
Command = $(VX_DEMO)
# Its working directory and environment.
StartDir = /tmp
Environment = LANG=C.UTF-8
# Credentials for the start service. Without them the browser asks; the
# sample users file of vestsd has the user demo with the password demo.
#Login = demo
#Password = demo
