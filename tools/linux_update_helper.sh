#!/bin/sh
# Tarnbo update helper for Linux.
#
# The desktop shell (korvel_operator) runs a copy of this script, once it has
# verified the staged package and completed the hand-off request:
#
#   /bin/sh <data>/staging/.linux_update_helper-<shell pid>.sh -RequestPath <data>/staging/windows_update_request.json
#
# in a session of its own with its standard streams on /dev/null. The script
#   1. reads the request and checks that it can install: the package exists,
#      no package manager owns the installation, and the folder that holds it
#      is writable;
#   2. writes the ready acknowledgement windows_update_ack.json beside the
#      request (status "ready" and the request's request_id), at once;
#   3. waits for the shell and the panel runtime to end;
#   4. checks the package's SHA-256 again, unpacks it (a .tar.gz of the
#      installation folder) into a new folder beside the installation, checks
#      that it holds the shell, and swaps it in with two renames, so that a
#      failure at any point leaves the old installation as it was;
#   5. starts the shell of the installation: the new one, or the old one when
#      the update could not be installed;
#   6. waits until the new version's panel answers its health check
#      (GET /api/runtime/startup-health with status 200 and the new version)
#      within a time limit; when it does not, it stops the new shell, puts
#      the old installation back, starts it and reports the rollback.
#
# It logs to <data>/logs/linux_update_helper.log, adds a line to the supervisor
# log at the start and the end, and writes the outcome for the panel to
# <data>/staging/update_helper_result.json
#   {"request_id": ..., "success": true|false, "message": ..., "version": ...,
#    "rolled_back": true|false, "finished_at": <epoch seconds>}
#
# Exit codes before the acknowledgement (the shell shows them to the user and
# keeps running): 2 bad command line, 3 the request cannot be read or is not
# ready, 4 the package is missing, 5 the installation cannot be replaced,
# 6 a program the helper needs is missing, 7 the acknowledgement cannot be
# written, 8 a package manager owns the installation (a distribution package
# is updated with its manager, never swapped). After the acknowledgement:
# 0 installed, 1 not installed.

set -u
umask 022

# Seconds to wait for the shell and the panel runtime to end after the
# acknowledgement: the shell gives the runtime 20 s to stop, then forces it.
PROCESS_EXIT_LIMIT=${KORVEL_UPDATE_EXIT_LIMIT:-120}
# Seconds the new version has to pass its health check after its start, and
# where that check asks (the panel's fixed address).
HEALTH_LIMIT=${KORVEL_UPDATE_HEALTH_LIMIT:-120}
HEALTH_URL=${KORVEL_UPDATE_HEALTH_URL:-http://127.0.0.1:8765/api/runtime/startup-health}

request_path=
while [ $# -gt 0 ]; do
  case "$1" in
    -RequestPath|--request-path)
      [ $# -ge 2 ] || exit 2
      request_path=$2
      shift 2
      ;;
    *) exit 2 ;;
  esac
done
[ -n "$request_path" ] || exit 2

# The helper must not keep the old installation busy as its working folder.
cd / || exit 2

staging_dir=$(dirname -- "$request_path")
data_dir=$(dirname -- "$staging_dir")
log_dir=$data_dir/logs
helper_log=$log_dir/linux_update_helper.log
ack_path=$staging_dir/windows_update_ack.json
result_path=$staging_dir/update_helper_result.json
supervisor_log=

now() { date +%s.%3N; }

log() {
  mkdir -p -- "$log_dir" 2>/dev/null
  printf '[%s] %s\n' "$(now)" "$*" >>"$helper_log" 2>/dev/null
}

supervisor_log_line() {
  [ -n "$supervisor_log" ] || return 0
  printf '[%s] %s\n' "$(now)" "$*" >>"$supervisor_log" 2>/dev/null
}

# Leaves before the acknowledgement: the shell reports the exit code.
refuse() {
  code=$1
  shift
  log "not taking over (exit code $code): $*"
  exit "$code"
}

log "helper started with PID $$ for request $request_path"

python=
for candidate in /usr/bin/python3 "$(command -v python3 2>/dev/null)"; do
  if [ -n "$candidate" ] && [ -x "$candidate" ]; then
    python=$candidate
    break
  fi
done
[ -n "$python" ] || refuse 6 "python3 was not found"
for tool in tar gzip sha256sum setsid; do
  command -v "$tool" >/dev/null 2>&1 || refuse 6 "$tool was not found"
done

# 1. The request, as shell assignments quoted by Python (shlex.quote).
fields=$("$python" - "$request_path" <<'PY' 2>>"$helper_log"
import json, shlex, sys

def fail(message):
    print(message, file=sys.stderr)
    sys.exit(1)

try:
    with open(sys.argv[1], encoding="utf-8") as source:
        request = json.loads(source.read().lstrip("\ufeff"))
except (OSError, UnicodeDecodeError, ValueError) as error:
    fail(f"cannot read the request: {error}")
if not isinstance(request, dict):
    fail("the request is not a JSON object")
if request.get("handoff_status") != "ready":
    fail("the request has not been handed over (handoff_status is not \"ready\")")

def text(name, required=True):
    value = request.get(name)
    if not required and not isinstance(value, str):
        return ""
    if not isinstance(value, str) or (required and not value):
        fail(f"the request has no {name}")
    if "\n" in value or "\0" in value:
        fail(f"{name} holds a line break")
    return value

def pid(name):
    value = request.get(name)
    if not isinstance(value, int) or isinstance(value, bool) or value <= 0:
        fail(f"the request has no {name}")
    return str(value)

values = {
    "request_id": text("request_id", required=False),
    "package_path": text("package_path"),
    "package_sha256": text("package_sha256", required=False).lower(),
    "install_dir": text("install_dir").rstrip("/") or "/",
    "shell_path": text("shell_path"),
    "shell_pid": pid("shell_pid"),
    "panel_pid": pid("panel_pid"),
    "supervisor_log": text("log_path", required=False),
}
for name, value in values.items():
    print(f"{name}={shlex.quote(value)}")
PY
) || refuse 3 "the request cannot be used"
eval "$fields"

[ -f "$package_path" ] || refuse 4 "the package $package_path does not exist"
case "$install_dir" in
  /) refuse 5 "the installation folder is the root folder" ;;
  /*) ;;
  *) refuse 5 "the installation folder $install_dir is not an absolute path" ;;
esac
[ -d "$install_dir" ] || refuse 5 "the installation folder $install_dir does not exist"
install_parent=$(dirname -- "$install_dir")
install_name=$(basename -- "$install_dir")
shell_name=$(basename -- "$shell_path")
# An installation that a package manager owns (its runtime folder holds
# install_source.json naming the manager) is updated by that manager only.
owner=$("$python" - "$install_dir" <<'PY' 2>>"$helper_log"
import json, os, sys
for folder in (os.path.join(sys.argv[1], "KorvelOperator"), sys.argv[1]):
    path = os.path.join(folder, "install_source.json")
    if not os.path.lexists(path):
        continue
    try:
        with open(path, encoding="utf-8") as source:
            manager = json.loads(source.read().lstrip("\ufeff")).get("manager")
    except (OSError, UnicodeDecodeError, ValueError, AttributeError) as error:
        print(f"an owner that cannot be told ({path} cannot be read: {error})")
        sys.exit(0)
    if isinstance(manager, str) and manager:
        print(f"the package manager {manager} ({path})")
    else:
        print(f"an owner that cannot be told ({path} names no package manager)")
    sys.exit(0)
PY
) || refuse 8 "cannot tell who owns the installation $install_dir"
[ -z "$owner" ] || refuse 8 "the installation $install_dir is managed by $owner; install the new version with that package manager"
[ -w "$install_parent" ] || refuse 5 "the folder $install_parent is not writable"

# 2. The acknowledgement, written whole (temporary file, then rename).
"$python" - "$ack_path" "$request_id" <<'PY' 2>>"$helper_log" || refuse 7 "cannot write the acknowledgement $ack_path"
import json, os, sys
path, request_id = sys.argv[1], sys.argv[2]
temp = path + ".tmp"
with open(temp, "w", encoding="utf-8") as out:
    out.write(json.dumps({"status": "ready", "request_id": request_id}, ensure_ascii=False))
    out.flush()
    os.fsync(out.fileno())
os.replace(temp, path)
PY
log "acknowledged request ${request_id:-(no id)}; shell PID $shell_pid, panel PID $panel_pid"
supervisor_log_line "linux update helper $$ took over request ${request_id:-(no id)}"

write_result() {
  success=$1
  message=$2
  version=${3:-}
  rolled_back=${4:-false}
  "$python" - "$result_path" "$request_id" "$success" "$message" "$version" "$rolled_back" <<'PY' 2>>"$helper_log" ||
import json, os, sys, time
path, request_id, success, message, version, rolled_back = sys.argv[1:7]
temp = path + ".tmp"
with open(temp, "w", encoding="utf-8") as out:
    json.dump({"request_id": request_id, "success": success == "true", "message": message,
               "version": version, "rolled_back": rolled_back == "true", "finished_at": time.time()},
              out, ensure_ascii=False)
os.replace(temp, path)
PY
    log "cannot write the result file $result_path"
}

# Field $2 of /proc/<pid>/stat (counted as in proc(5)), or nothing.
proc_stat_field() {
  stat_line=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
  wanted=$(( $2 - 2 ))
  # The command name in field 2 may hold spaces and parentheses: count the
  # fields after the last ')'.
  set -- ${stat_line##*) }
  [ "$#" -ge "$wanted" ] || return 1
  eval "printf '%s\\n' \"\${$wanted}\""
}

my_start_time=$(proc_stat_field $$ 22)

# A process of the hand-off that still runs: it exists, is not a zombie
# waiting to be reaped, and started before this helper (a later process with
# the same number is somebody else).
alive() {
  kill -0 "$1" 2>/dev/null || return 1
  state=$(proc_stat_field "$1" 3) || return 0
  [ "$state" != Z ] || return 1
  started=$(proc_stat_field "$1" 22) || return 0
  [ -z "$my_start_time" ] || [ "$started" -le "$my_start_time" ]
}

start_shell() {
  target=$install_dir/$shell_name
  if [ ! -x "$target" ]; then
    log "cannot start $target: not an executable file"
    return 1
  fi
  cd "${HOME:-/}" 2>/dev/null || cd /
  setsid "$target" </dev/null >/dev/null 2>&1 &
  started=$!
  cd /
  log "started $target with PID $started"
}

finish() {
  success=$1
  message=$2
  version=${3:-}
  write_result "$success" "$message" "$version"
  if [ "$success" = true ]; then
    supervisor_log_line "linux update helper: $message"
    log "$message"
    start_shell
    exit 0
  fi
  supervisor_log_line "linux update helper: update not installed: $message"
  log "update not installed: $message"
  exit 1
}

# 3. Wait for the shell and the panel runtime to end.
deadline=$(( $(date +%s) + PROCESS_EXIT_LIMIT ))
while alive "$shell_pid" || alive "$panel_pid"; do
  if [ "$(date +%s)" -ge "$deadline" ]; then
    # The shell is still running: it stays in charge, nothing is touched.
    finish false "the desktop app did not exit within $PROCESS_EXIT_LIMIT seconds"
  fi
  sleep 0.2
done
log "the shell and the panel runtime have ended"

# From here on a failure restarts the old installation.
fail_and_restart() {
  write_result false "$1"
  supervisor_log_line "linux update helper: update not installed: $1"
  log "update not installed: $1; starting the old installation again"
  start_shell
  exit 1
}

# 4. Check, unpack, swap.
if [ -n "$package_sha256" ]; then
  actual=$(sha256sum -- "$package_path" 2>>"$helper_log") || fail_and_restart "cannot read the package $package_path"
  actual=${actual%% *}
  [ "$actual" = "$package_sha256" ] || fail_and_restart "the package changed after it was verified (SHA-256 $actual)"
fi

stamp=$(date +%Y%m%d%H%M%S)-$$
new_dir=$install_parent/.$install_name.update-$stamp
old_dir=$install_parent/.$install_name.previous-$stamp
mkdir -- "$new_dir" 2>>"$helper_log" || fail_and_restart "cannot create $new_dir"
if ! tar -x -z -f "$package_path" -C "$new_dir" --no-same-owner 2>>"$helper_log"; then
  rm -rf -- "$new_dir"
  fail_and_restart "cannot unpack the package $package_path"
fi
if [ ! -f "$new_dir/$shell_name" ] || [ ! -x "$new_dir/$shell_name" ]; then
  rm -rf -- "$new_dir"
  fail_and_restart "the package does not hold the program $shell_name"
fi
version=$("$python" -c '
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        print(str(json.load(f).get("version", "")).strip())
except (OSError, ValueError, AttributeError):
    pass
' "$new_dir/build_info.json" 2>/dev/null)
log "unpacked version ${version:-(unknown)} into $new_dir"

if ! mv -- "$install_dir" "$old_dir" 2>>"$helper_log"; then
  rm -rf -- "$new_dir"
  fail_and_restart "cannot move the installation $install_dir aside"
fi
if ! mv -- "$new_dir" "$install_dir" 2>>"$helper_log"; then
  if ! mv -- "$old_dir" "$install_dir" 2>>"$helper_log"; then
    write_result false "cannot put the new installation in place, and the old one stays at $old_dir"
    log "cannot put the old installation back from $old_dir; nothing started"
    exit 1
  fi
  rm -rf -- "$new_dir"
  fail_and_restart "cannot put the new installation in place"
fi
# 5. The new shell, and 6. its health check.
if ! start_shell; then
  new_pid=
else
  new_pid=$started
fi

# Whether the panel at HEALTH_URL answers 200 for the new version.
healthy() {
  "$python" - "$HEALTH_URL" "$version" <<'PY' 2>/dev/null
import json, sys, urllib.request
url, version = sys.argv[1], sys.argv[2]
opener = urllib.request.build_opener(urllib.request.ProxyHandler({}))
try:
    with opener.open(url, timeout=2) as answer:
        body = json.loads(answer.read(65536) or b"{}")
        ok = answer.status == 200 and (not version or str(body.get("version", "")) == version)
except Exception:
    ok = False
sys.exit(0 if ok else 1)
PY
}

health_deadline=$(( $(date +%s) + HEALTH_LIMIT ))
passed=false
if [ -n "$new_pid" ]; then
  while :; do
    if healthy; then
      passed=true
      break
    fi
    [ "$(date +%s)" -lt "$health_deadline" ] || break
    sleep 0.5
  done
fi

if [ "$passed" = true ]; then
  rm -rf -- "$old_dir" 2>>"$helper_log" || log "cannot remove the old installation $old_dir"
  finish_message="installed version ${version:-(unknown)} into $install_dir"
  write_result true "$finish_message" "$version"
  supervisor_log_line "linux update helper: $finish_message"
  log "$finish_message; the new version passed its health check"
  exit 0
fi

# The new version never became healthy: stop it and put the old one back.
log "version ${version:-(unknown)} did not pass its health check within $HEALTH_LIMIT s; rolling back"
new_panel=
if [ -n "$new_pid" ]; then
  new_panel=$("$python" -c '
import json, sys
try:
    with open(sys.argv[1], encoding="utf-8") as f:
        beat = json.load(f)
    if beat.get("pid") == int(sys.argv[2]) and isinstance(beat.get("child_pid"), int):
        print(beat["child_pid"])
except (OSError, ValueError, AttributeError):
    pass
' "$data_dir/supervisor/supervisor_heartbeat.json" "$new_pid" 2>/dev/null)
  kill -TERM "$new_pid" 2>/dev/null
fi
stop_deadline=$(( $(date +%s) + 40 ))
for pid in $new_pid $new_panel; do
  while kill -0 "$pid" 2>/dev/null && [ "$(proc_stat_field "$pid" 3)" != Z ]; do
    if [ "$(date +%s)" -ge "$stop_deadline" ]; then
      log "process $pid did not stop; killing it"
      kill -KILL "$pid" 2>/dev/null
      sleep 0.2
      break
    fi
    sleep 0.2
  done
done
failed_dir=$install_parent/.$install_name.failed-$stamp
if mv -- "$install_dir" "$failed_dir" 2>>"$helper_log" && mv -- "$old_dir" "$install_dir" 2>>"$helper_log"; then
  rm -rf -- "$failed_dir" 2>>"$helper_log" || log "cannot remove the failed installation $failed_dir"
  message="version ${version:-(unknown)} did not become healthy within $HEALTH_LIMIT seconds; the previous installation was restored"
  write_result false "$message" "$version" true
  supervisor_log_line "linux update helper: $message"
  log "$message"
  start_shell
  exit 1
fi
write_result false "version ${version:-(unknown)} did not become healthy, and the previous installation could not be put back from $old_dir" "$version"
log "cannot put the old installation back from $old_dir"
exit 1
