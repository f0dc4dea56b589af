#!/bin/sh
# Stands in for the installed browser in tests (the publisher finds it through its test hook).
#   QV_TEST_BROWSER_RECORD  file receiving the arguments, one per line, then "pid sid ppid",
#                           the open descriptors and where the standard streams point
#   QV_TEST_BROWSER_PIDFILE file receiving our process id (the browser keeps it after exec)
#   QV_TEST_BROWSER_MODE    "chromium" (default): run headless Chromium with our arguments;
#                           "record": only record; "idle": record, then sleep without a port
#   QV_TEST_RESOLVER_RULES  host-resolver rules sending the creator sites to the fake site
#   QV_TEST_OWNER_PID       the test process; when it is gone our process group is killed
[ -n "$QV_TEST_BROWSER_PIDFILE" ] && echo $$ > "$QV_TEST_BROWSER_PIDFILE"
if [ -n "$QV_TEST_BROWSER_RECORD" ]; then
  streams=$(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2)
  {
    printf '%s\n' "$@"
    echo "--"
    awk '{print $1, $6, $4}' /proc/$$/stat
    echo "--"
    ls /proc/self/fd | tr '\n' ' '
    echo
    echo "--"
    echo "$streams"
  } > "$QV_TEST_BROWSER_RECORD.tmp"
  mv "$QV_TEST_BROWSER_RECORD.tmp" "$QV_TEST_BROWSER_RECORD"
fi
if [ -n "$QV_TEST_OWNER_PID" ]; then
  ( while kill -0 "$QV_TEST_OWNER_PID" 2>/dev/null; do sleep 1; done; kill -9 -$$ ) >/dev/null 2>&1 &
fi
case "${QV_TEST_BROWSER_MODE:-chromium}" in
  record) exit 0 ;;
  idle) exec sleep 600 ;;
esac
# The test's session bus may offer a keyring service that would ask for a password no one types:
# the stand-in keeps its own profile secrets in the profile folder.
exec /usr/bin/chromium --no-sandbox --headless --disable-gpu --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --ignore-certificate-errors --password-store=basic \
  "--host-resolver-rules=$QV_TEST_RESOLVER_RULES" "$@"
