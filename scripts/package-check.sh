#!/usr/bin/env bash
# Checks a package's contents, its control data, its compiler hardening, its maintainer scripts
# and its systemd unit, without installing it. Given no .deb, it first builds the amd64 package
# twice, from two fresh clones of this commit at two different paths (local changes are not in
# them), checks that the two are the same bytes, and then checks the first. Installs the tools it
# uses when they are missing (as root).
# Usage: scripts/package-check.sh [package.deb]
set -uo pipefail
cd "$(dirname "$0")/.."
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }
pass() { echo "ok:   $*"; }
check() { local what=$1; shift; if "$@" >/dev/null 2>&1; then pass "$what"; else fail "$what"; fi; }

# The tools this check uses, by the Debian package that has them: installed when missing (as
# root), so that a fresh machine can run it. systemd brings systemd-analyze and the unit files
# the service's unit names; lintian checks the package against Debian's policy; man-db renders
# the manual page; python3-debian parses the copyright file; devscripts has hardening-check.
missing=()
for p in dpkg binutils diffutils systemd lintian man-db gzip python3-debian devscripts git; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "Installing: ${missing[*]}"
  if [ "$(id -u)" != 0 ]; then echo "FAIL: missing ${missing[*]}; run as root to install them" >&2; exit 1; fi
  export DEBIAN_FRONTEND=noninteractive
  if ! { apt-get update -qq && apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null; }; then
    echo "FAIL: could not install ${missing[*]}" >&2
    exit 1
  fi
fi

if [ $# -eq 0 ]; then
  # Two clones of the commit, at paths of different lengths, each built from scratch; the build
  # trees stay in build-pkg/reproducible for a look with diffoscope when they differ.
  echo "== two builds of $(git rev-parse --short HEAD) from two clones"
  rm -rf build-pkg/reproducible
  mkdir -p build-pkg/reproducible
  debs=()
  for clone in a build-b; do
    dest=$PWD/build-pkg/reproducible/$clone
    git clone -q --no-hardlinks "$PWD" "$dest" && git -C "$dest" checkout -q --detach "$(git rev-parse HEAD)" || exit 1
    (cd "$dest" && scripts/package.sh amd64) >"$dest.log" 2>&1 || { tail -n 30 "$dest.log"; exit 1; }
    debs+=("$(ls "$dest"/build-pkg/qorva-lokmar_*_amd64.deb)")
  done
  if cmp "${debs[0]}" "${debs[1]}"; then
    pass "two builds from two clones are the same bytes ($(sha256sum <"${debs[0]}" | cut -c1-16))"
  else
    fail "two builds from two clones differ: ${debs[0]} ${debs[1]}"
  fi
  set -- "${debs[0]}"
fi
deb=$1
echo "== checking $deb"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# Control data.
info=$(dpkg-deb -I "$deb")
field() { dpkg-deb -f "$deb" "$1"; }
check "package name" test "$(field Package)" = qorva-lokmar
check "architecture is set" test -n "$(field Architecture)"
depends=$(field Depends)
for dep in adduser libc-ares2 libc6 libmosquitto1 libssl3; do
  check "Depends has $dep" grep -q "\b$dep\b" <<<"$depends"
done
check "Recommends mosquitto" grep -q mosquitto <<<"$(field Recommends)"
for script in postinst prerm postrm; do
  check "control has $script" grep -Eq "^ +[0-9]+ bytes, +[0-9]+ lines +\* +$script " <<<"$info"
done

# Contents: exactly these files, owned by root, with these modes.
dpkg-deb -c "$deb" | awk '{print $1, $2, $6}' | sed 's|^\(\S*\) \(\S*\) \./|\1 \2 /|' >"$work/contents"
expected_files=(
  "-rwxr-xr-x root/root /usr/sbin/qorva-lokmar"
  "-rw-r--r-- root/root /usr/share/qorva-lokmar/defaults/config.json"
  "-rw-r--r-- root/root /usr/share/qorva-lokmar/defaults/app-manifest.json"
  "-rw-r--r-- root/root /usr/lib/systemd/system/qorva-lokmar.service"
  "-rw-r--r-- root/root /usr/share/doc/qorva-lokmar/install.md"
  "-rw-r--r-- root/root /usr/share/doc/qorva-lokmar/configuration.md"
  "-rw-r--r-- root/root /usr/share/doc/qorva-lokmar/README.Debian"
  "-rw-r--r-- root/root /usr/share/doc/qorva-lokmar/copyright"
  "-rw-r--r-- root/root /usr/share/doc/qorva-lokmar/changelog.Debian.gz"
  "-rw-r--r-- root/root /usr/share/man/man8/qorva-lokmar.8.gz"
)
for f in "${expected_files[@]}"; do check "contains $f" grep -qxF -e "$f" "$work/contents"; done
unexpected=$(grep -v '^d' "$work/contents" | grep -vxF -f <(printf '%s\n' "${expected_files[@]}"))
check "no other files${unexpected:+: $unexpected}" test -z "$unexpected"
check "directories owned by root" test -z "$(grep '^d' "$work/contents" | grep -v ' root/root ')"
check "nothing under /var, /etc or /tmp (made at install time)" test -z "$(grep -E ' /(var|etc|tmp)' "$work/contents")"

# The files themselves.
dpkg-deb -x "$deb" "$work/root"
bin=$work/root/usr/sbin/qorva-lokmar
check "daemon is stripped" test -z "$(readelf -S "$bin" | grep -E '\.symtab|\.debug_')"
config=$work/root/usr/share/qorva-lokmar/defaults/config.json
check "shipped config uses the hub's broker" grep -q '"mqtt_server_uri":"tcp://localhost:1883"' "$config"
check "shipped config logs to /var/log/qorva-lokmar" grep -q '"log_file":"/var/log/qorva-lokmar/qorva-lokmar.log"' "$config"
check "shipped config has no broker password" grep -q '"mqtt_server_password":""' "$config"
check "shipped config has an empty security key" grep -q '"security_key":""' "$config"
check "manifest is the repository's" cmp "$work/root/usr/share/qorva-lokmar/defaults/app-manifest.json" defaults/app-manifest.json
check "daemon has no .comment section (compiler banners)" test -z "$(readelf -S "$bin" | grep -F ' .comment')"
# Every hardening feature Debian builds its daemons with. Control-flow protection is compiled in on
# amd64 (-fcf-protection: an endbr64 at every function that can be reached indirectly), but no
# Debian 12 program can carry the CET marking that hardening-check looks for: the linker keeps it
# only when every object has it, and glibc's start files (Scrt1.o, crti.o) and libc.so.6 itself
# have none, so the kernel would not turn CET on for the process either. The instructions are
# checked instead.
hardening=$(hardening-check --nocfprotection "$bin" 2>&1)
check "hardening-check: every feature but the CET marking$(grep -v ': yes' <<<"$hardening" | tail -n +2 | grep -v 'Control flow' | tr -s ' ' | tr '\n' ';')" \
  hardening-check --quiet --nocfprotection "$bin"
if [ "$(field Architecture)" = amd64 ]; then
  endbr=$(objdump -d --no-show-raw-insn "$bin" | grep -c 'endbr64')
  check "control-flow protection compiled in ($endbr endbr64)" test "$endbr" -gt 1000
fi
grep -E 'Stack clash|Control flow' <<<"$hardening" | sed 's/^ */   /'
needed=$(readelf -d "$bin" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
echo "   shared libraries needed: $needed"
# The C++ runtime is linked in: the shared one would cost about 1 MiB of memory on the hub.
check "daemon carries its C++ runtime" test -z "$(grep -oE 'libstdc\+\+|libgcc_s' <<<"$needed")"
echo "   stripped daemon: $(stat -c %s "$bin") bytes; package: $(stat -c %s "$deb") bytes"

# The Debian documents.
doc=$work/root/usr/share/doc/qorva-lokmar
version=$(field Version)
check "copyright names the machine-readable format" grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' "$doc/copyright"
# Every paragraph parses, and every licence a Files paragraph names has its text.
check "copyright parses as DEP-5" /usr/bin/python3 -c '
import sys
from debian import copyright
c = copyright.Copyright(open(sys.argv[1]), strict=True)
texts = {p.license.synopsis for p in c.all_license_paragraphs()}
for p in c.all_files_paragraphs():
    if not p.copyright or not (p.license.text or p.license.synopsis in texts):
        sys.exit(1)' "$doc/copyright"
check "changelog.Debian.gz is gzip -9n (no name, no time stamp)" \
  test "$(od -An -tu1 -j3 -N5 "$doc/changelog.Debian.gz" | tr -s ' ')" = " 0 0 0 0 0"
check "changelog's latest entry is the package version ($version)" \
  test "$(zcat "$doc/changelog.Debian.gz" | dpkg-parsechangelog -l- -SVersion)" = "$version"
check "changelog has an entry before this version" \
  test "$(zcat "$doc/changelog.Debian.gz" | dpkg-parsechangelog -l- --all --format rfc822 | grep -c '^Version:')" -ge 2
man=$work/root/usr/share/man/man8/qorva-lokmar.8.gz
check "manual page is gzip -9n" test "$(od -An -tu1 -j3 -N5 "$man" | tr -s ' ')" = " 0 0 0 0 0"
man_warnings=$(LC_ALL=C.UTF-8 MANROFFSEQ='' MANWIDTH=80 man --warnings -E UTF-8 -l "$man" 2>&1 >/dev/null)
check "manual page renders without warnings${man_warnings:+: $man_warnings}" test -z "$man_warnings"
man_text=$(LC_ALL=C.UTF-8 MANWIDTH=200 man -l "$man" 2>/dev/null)
for section in NAME SYNOPSIS OPTIONS FILES SIGNALS "EXIT STATUS" ENVIRONMENT "SEE ALSO"; do
  check "manual page has $section" grep -qx "$section" <<<"$man_text"
done

# Lintian: no error and no warning; each override in the package says why.
# (Run as root here, lintian says it would rather not be: that note is left out.)
lintian_out=$(lintian --fail-on none --display-level '>=warning' "$deb" 2>&1)
lintian_status=$?
lintian_out=$(grep -v '^running with root privileges is not recommended!$' <<<"$lintian_out")
check "lintian ran (status $lintian_status)" test "$lintian_status" = 0
check "lintian: no error or warning${lintian_out:+:$'\n'$lintian_out}" test -z "$(grep -E '^[EW]: ' <<<"$lintian_out")"
overrides=$work/root/usr/share/lintian/overrides/qorva-lokmar
if [ -e "$overrides" ]; then
  check "every lintian override has a one-line reason above it" \
    awk '/^#/ { reason = 1; next } /^[^#[:space:]]/ { if (!reason) exit 1; reason = 0 }' "$overrides"
else
  pass "no lintian overrides"
fi

# Maintainer scripts.
dpkg-deb -e "$deb" "$work/control"
for script in postinst prerm postrm; do
  s=$work/control/$script
  check "$script is executable" test "$(stat -c %a "$s")" = 755
  check "$script is valid sh" sh -n "$s"
  check "$script stops on errors" grep -q '^set -e' "$s"
done
p=$work/control/postinst
check "postinst makes a system user and group" grep -Eq 'adduser --system .*--ingroup|addgroup --system' "$p"
check "postinst makes the state directory 0700" grep -q 'chmod 0700 "$STATE"' "$p"
check "postinst keeps config.json 0600" grep -q 'chmod 0600 "$STATE/data/config.json"' "$p"
check "postinst links the defaults" grep -q 'ln -sfn /usr/share/qorva-lokmar/defaults "$STATE/defaults"' "$p"
check "postinst enables the unit" grep -q 'deb-systemd-helper enable' "$p"
check "postinst starts only with a running systemd" grep -q '\[ -d /run/systemd/system \]' "$p"
check "prerm stops the service on removal" grep -q 'stop qorva-lokmar.service' "$work/control/prerm"
check "postrm purges state and log" grep -q 'rm -rf /var/lib/qorva-lokmar /var/log/qorva-lokmar' "$work/control/postrm"
check "postrm keeps the system user (Debian practice)" test -z "$(grep -E 'deluser|userdel|delgroup|groupdel' "$work/control/postrm")"

# The unit.
unit=$work/root/usr/lib/systemd/system/qorva-lokmar.service
if command -v systemd-analyze >/dev/null; then
  # verify wants the ExecStart binary where the unit says, so it looks inside the unpacked tree;
  # the targets the unit names come from this machine's systemd.
  cp -a "$work/root" "$work/verify"
  cp -an /lib/systemd/system/. "$work/verify/usr/lib/systemd/system/"
  # ExecReload's kill, and the manual page the unit's Documentation= names, looked up in the tree.
  mkdir -p "$work/verify/bin" && cp -a /bin/kill "$work/verify/bin/"
  out=$(MANPATH=$work/verify/usr/share/man systemd-analyze verify --root="$work/verify" "$work/verify/usr/lib/systemd/system/qorva-lokmar.service" 2>&1)
  check "systemd-analyze verify is clean${out:+: $out}" test -z "$out"
  score=$(systemd-analyze security --offline=true --root="$work/root" "$unit" 2>/dev/null |
          sed -n 's/.*Overall exposure level for .*: \([0-9.]*\).*/\1/p')
  echo "   systemd-analyze security exposure: ${score:-unknown}"
  check "exposure at most 2.0" awk -v s="${score:-99}" 'BEGIN { exit !(s <= 2.0) }'
else
  fail "systemd-analyze not found (apt-get install systemd)"
fi
for key in Type=notify WatchdogSec= Restart=on-failure StartLimitBurst= User=qorva-lokmar NoNewPrivileges=yes \
           ProtectSystem=strict PrivateTmp=yes PrivateDevices=yes UMask=0077 "MemoryMax=[1-9]" \
           "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6" SystemCallFilter=@system-service \
           "ExecStart=/usr/sbin/qorva-lokmar -c /var/lib/qorva-lokmar" \
           "ExecStartPre=-/usr/sbin/qorva-lokmar -t -c /var/lib/qorva-lokmar" RestartPreventExitStatus=2 \
           'ExecReload=/bin/kill -HUP $MAINPID'; do
  check "unit has $key" grep -q "^$key" "$unit"
done
check "unit has an empty capability set" grep -qx 'CapabilityBoundingSet=' "$unit"
# READY=1 comes once the configuration is loaded, not after the broker's attempts.
start_timeout=$(sed -n 's/^TimeoutStartSec=\([0-9]*\)s$/\1/p' "$unit")
check "unit's start time-out is under a minute (${start_timeout:-not in seconds})" test "${start_timeout:-99}" -lt 60

if ((failures)); then echo "package check: $failures failure(s)"; exit 1; fi
echo "package check: all passed"
