# Sourced by run.sh and test.sh (with ROOT set to the checkout and
# SCRIPT to the caller's name), before they install, build or make anything.
# A build made as root in a user's clone leaves root's files in build/,
# which break that user's next build, and the server then refuses to serve
# from a folder of another user anyway. So root builds only its own clone;
# the scripts ask sudo themselves for the packages they install.
checkout_owner_uid="$(stat -c %u -- "$ROOT")"
if [ "$(id -u)" -eq 0 ] && [ "$checkout_owner_uid" -ne 0 ]; then
  checkout_owner="$(stat -c %U -- "$ROOT")"
  echo "$SCRIPT: refusing to run as root in $ROOT, which belongs to $checkout_owner" \
    "(uid $checkout_owner_uid): run it as $checkout_owner, without sudo (it runs" \
    "apt-get through sudo itself when packages are missing)" >&2
  exit 1
fi
# What an earlier run as root left behind stops the build half way with a
# compiler's "Permission denied"; said here at once instead.
if [ -d "$ROOT/build" ]; then
  foreign_file="$(find "$ROOT/build" ! -uid "$(id -u)" -print -quit 2>/dev/null || true)"
  if [ -n "$foreign_file" ]; then
    echo "$SCRIPT: $ROOT/build holds files of another user ($foreign_file, uid" \
      "$(stat -c %u -- "$foreign_file"); left by a run as root?): remove the folder" \
      "(sudo rm -rf -- '$ROOT/build') and run again" >&2
    exit 1
  fi
fi
