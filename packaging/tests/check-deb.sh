#!/usr/bin/env bash
# The Debian packages as dpkg sees them, without installing them: names,
# version and dependencies (dpkg-deb -I), the files and their modes
# (dpkg-deb -c), conffiles and maintainer scripts; then the units of the
# unpacked packages against systemd's checks, with the real programs
# (verify-units.sh), and each program run once (--help: its libraries
# resolve).
#
# Usage: check-deb.sh PACKAGE_DIR SCRATCH
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
packages=$1
scratch=$2
rm -rf "$scratch"
mkdir -p "$scratch/tree"

failures=0
fail() {
  echo "check-deb: $*"
  failures=$((failures + 1))
}

deb_of() {
  local found=("$packages/$1"_*.deb)
  [ -f "${found[0]}" ] || { echo "check-deb: no $1 package in $packages" >&2; exit 1; }
  echo "${found[0]}"
}

# expect_file DEB MODE PATH: the package holds PATH with MODE, owned by root.
expect_file() {
  local line
  line=$(dpkg-deb -c "$1" | awk -v p="./${3#/}" '$6 == p')
  [ -n "$line" ] || { fail "$(basename "$1") lacks $3"; return; }
  case $line in
    "$2 root/root "*) ;;
    *) fail "$(basename "$1"): $3 is \"$line\", not $2 root/root" ;;
  esac
}

version=$(sed -n 's/.*define Z3K_VERSION_TEXT "\([0-9]*\.[0-9]*\.[0-9]*\).*/\1/p' "$here/../../resources/resource.h")
for package in z3k-patchd z3k-downloadd z3k-tools; do
  deb=$(deb_of "$package")
  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = "$package" ] || fail "$deb: Package $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "$package: Version $(field Version), not $version"
  [ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "$package: Architecture $(field Architecture)"
  case $package in
    z3k-tools) wants=(libsodium23 liblzma5) ;;
    *) wants=(adduser libsodium23 libsystemd0) ;;
  esac
  for d in "${wants[@]}"; do
    field Depends | tr ',' '\n' | grep -q "^ *$d\b" || fail "$package: Depends lacks $d: $(field Depends)"
  done
  dpkg-deb -x "$deb" "$scratch/tree"
  echo "$package $(field Version): Depends: $(field Depends)"
  case $package in
    z3k-tools) continue ;;
  esac
  daemon=${package#z3k-}
  control=$(dpkg-deb --ctrl-tarfile "$deb" | tar -tv)
  for script in postinst prerm postrm; do
    grep -q "^-rwxr-xr-x .* \./$script\$" <<<"$control" || fail "$package: no executable $script"
  done
  [ "$(dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./conffiles)" = "/etc/z3k/$daemon.conf" ] ||
    fail "$package: conffiles is not /etc/z3k/$daemon.conf"
  dpkg-deb --ctrl-tarfile "$deb" | tar -xO ./postinst | grep -q 'adduser --system' ||
    fail "$package: postinst makes no system user"
done

expect_file "$(deb_of z3k-patchd)" -rwxr-xr-x /usr/sbin/z3k-patchd
expect_file "$(deb_of z3k-patchd)" -rw-r--r-- /lib/systemd/system/z3k-patchd.service
expect_file "$(deb_of z3k-patchd)" -rw-r--r-- /etc/z3k/patchd.conf
expect_file "$(deb_of z3k-downloadd)" -rwxr-xr-x /usr/sbin/z3k-downloadd
expect_file "$(deb_of z3k-downloadd)" -rw-r--r-- /lib/systemd/system/z3k-downloadd.service
expect_file "$(deb_of z3k-downloadd)" -rw-r--r-- /lib/systemd/system/z3k-downloadd.socket
expect_file "$(deb_of z3k-downloadd)" -rw-r--r-- /etc/z3k/downloadd.conf
for tool in z3k-mkpatch z3k-applypatch z3k-keygen z3k-sign z3k-release; do
  expect_file "$(deb_of z3k-tools)" -rwxr-xr-x "/usr/bin/$tool"
done

for program in usr/sbin/z3k-patchd usr/sbin/z3k-downloadd usr/bin/z3k-mkpatch usr/bin/z3k-keygen usr/bin/z3k-release; do
  "$scratch/tree/$program" --help >/dev/null 2>&1 || fail "$program --help failed"
done

set +e
"$here/verify-units.sh" "$scratch/tree/lib/systemd/system" "$scratch/root" "$scratch/tree"
status=$?
set -e
case $status in
  0 | 77) ;;
  *) fail "the units of the packages do not verify" ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "check-deb: $failures failures"
  exit 1
fi
echo "check-deb: packages in $packages are as they should be"
