# Sourced by the scripts that build libraries for a cross target from Debian's own source packages.
#
# fetch_debian_source BINARY SOURCE WORK: unpacks into WORK/source the source package SOURCE of the
# installed version of the host's package BINARY, and sets debian_source_version to the version
# unpacked. The archive that delivered BINARY also serves its source; a source entry for that
# archive is enabled for these apt calls only, with private package lists under WORK.
fetch_debian_source() {
  local binary="$1" source="$2" work="$3"
  local host_arch installed
  host_arch=$(dpkg --print-architecture)
  installed=$(dpkg-query -W -f='${source:Version}' "$binary:$host_arch")
  rm -rf "$work"
  mkdir -p "$work/lists/partial" "$work/cache/archives/partial" "$work/parts" "$work/download"
  # Source entries for the archives that serve BINARY, from the lines of its version table:
  # "<priority> <uri> <suite>/<component> <arch> Packages".
  apt-cache policy "$binary:$host_arch" | awk '
    $2 ~ /^[a-z]+:\/\// && $NF == "Packages" { split($3, sc, "/"); print "deb-src", $2, sc[1], sc[2] }
  ' | sort -u >"$work/sources.list"
  if [ ! -s "$work/sources.list" ]; then
    echo "No Debian archive serves $binary; cannot fetch the $source source package" >&2
    return 1
  fi
  local apt_opts=(-o "Dir::Etc::SourceList=$work/sources.list" -o "Dir::Etc::SourceParts=$work/parts"
    -o "Dir::State::Lists=$work/lists" -o "Dir::Cache=$work/cache" -o "APT::Sandbox::User=root")
  apt-get "${apt_opts[@]}" -qq update
  # The installed version first. An archive that lists a source without serving its files (a
  # mirror that keeps only binary packages of its security suite) leaves the newest source of the
  # same upstream release that is served.
  local candidates built="" v
  candidates=$( (echo "$installed"
    apt-cache "${apt_opts[@]}" showsrc "$source" | awk '/^Version:/ { print $2 }' |
      { grep -F -x -v "$installed" || true; } | { grep -F "${installed%-*}-" || true; } | sort -u -r -V) )
  for v in $candidates; do
    if (cd "$work/download" && apt-get "${apt_opts[@]}" -qq source --download-only "$source=$v" >/dev/null 2>"$work/fetch.log"); then
      built="$v"
      break
    fi
    echo "The archive does not serve the source of $source $v: $(grep -m1 'E:' "$work/fetch.log" || true)" >&2
  done
  if [ -z "$built" ]; then
    echo "No source package of $source ${installed%-*} can be fetched" >&2
    return 1
  fi
  # apt-get checked the files against the signed source index; unpacking applies Debian's patches.
  dpkg-source -x "$work/download/${source}_${built#*:}.dsc" "$work/source" >"$work/unpack.log" 2>&1
  debian_source_version="$built"
  debian_source_installed="$installed"
}
