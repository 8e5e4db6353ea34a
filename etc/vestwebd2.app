# vestwebd sample application file.
#
# Each section is one dialog application; the browser opens it at
# http://host:port/<section name>. The section [default] supplies values the
# other sections inherit; an empty item in a section stops the inheritance.

[default]
# The start service that launches applications (host:port or host:service).
Server = localhost:vestsd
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
Command = /usr/local/lib/vestiline/vestdemo --greeting "Hello from vestwebd"
# Its working directory and environment.
StartDir = /tmp
Environment = LANG=C.UTF-8
# Credentials for the start service ($login and $password are the ones the
# browser entered, when the section names none).
#Login = demo
#Password = secret
