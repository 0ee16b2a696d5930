# need.sh: sourced by the scripts that install what a fresh Debian machine
# lacks. The checks name the package that a failed one calls for:
#   need_command cmake [PACKAGE]   the command (from PACKAGE, else its own name)
#   need_file PATH PACKAGE         the file
#   need PACKAGE...                the packages, unchecked
# and install_needed [apt-get install options] installs what they named, if
# anything, with apt-get (through sudo when not root), asking nothing;
# apt_install [options] PACKAGE... installs more the same way.

needed=()

need() {
  local p
  for p in "$@"; do
    [[ " ${needed[*]} " == *" $p "* ]] || needed+=("$p")
  done
}
need_command() { command -v "$1" >/dev/null || need "${2:-$1}"; }
need_file() { [ -f "$1" ] || need "$2"; }

apt_updated=0
apt_install() {
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  if [ "$apt_updated" -eq 0 ]; then
    $sudo apt-get update -q
    apt_updated=1
  fi
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q "$@"
}

install_needed() {
  [ ${#needed[@]} -gt 0 ] || return 0
  echo "installing: ${needed[*]}"
  apt_install "$@" "${needed[@]}"
}
