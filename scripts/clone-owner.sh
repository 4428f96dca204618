# Sourced by run.sh and test.sh before anything is built: as root in a
# clone that belongs to another user, stop at once. A build as root would
# leave root-owned files in build/ that the owner's next run cannot replace,
# and the server refuses a data directory of another user anyway. The
# scripts call `sudo apt-get` themselves when packages are missing, so they
# are run as the clone's owner.
#   . scripts/clone-owner.sh "$ROOT" run.sh
quroui_clone_owner_check() {
  local root="$1" script="$2" owner
  owner="$(stat -c %u -- "$root")"
  if [ "$(id -u)" -eq 0 ] && [ "$owner" -ne 0 ]; then
    local name
    name="$(id -nu "$owner" 2>/dev/null || echo "uid $owner")"
    echo "$script: this checkout belongs to $name; run it as $name, not as root or through sudo" >&2
    echo "$script: (it asks for sudo by itself when it must install packages)" >&2
    exit 1
  fi
}
quroui_clone_owner_check "$@"
