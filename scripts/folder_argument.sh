# The command line of the demo's folder scripts (demo_layout.sh,
# demo_examples.sh), sourced by them after they define usage():
#
#   folder_argument <script name> "$@"
#
# -h or --help alone prints the usage and exits 0. Anything that is not one
# plain folder path (none, more than one, an empty one, an option) is refused
# with the usage, exit status 2, before anything is made or removed, since
# the scripts replace files below the folder.
folder_argument() {
  local name="$1"
  shift
  if [[ $# -eq 1 && ("$1" == "-h" || "$1" == "--help") ]]; then
    usage
    exit 0
  fi
  if [[ $# -ne 1 || -z "$1" || "$1" == -* ]]; then
    if [[ $# -eq 1 && "$1" == -* ]]; then
      echo "$name: unknown option '$1'" >&2
    else
      echo "$name: expected one folder" >&2
    fi
    usage >&2
    exit 2
  fi
}
