# Virtual environments for the scripts, all under build/: nothing is ever installed into an
# interpreter of the system (Debian's python3 refuses that anyway). Sourced by the scripts:
#
#   make_venv DIR INTERPRETER [pip install arguments...]
#       creates DIR with INTERPRETER unless it holds a working environment (with an up-to-date
#       pip), then installs the arguments; pip leaves what is already satisfied alone.
#   use_build_tools
#       cmake and ninja from build/venv-tools, first on PATH, for the scripts' own CMake builds.

make_venv() {
    local dir=$1 interpreter=$2
    shift 2
    if ! "$dir/bin/python" -m pip --version >/dev/null 2>&1; then
        # A half-made environment (no pip: the interpreter had no ensurepip) is made again.
        rm -rf "$dir"
        echo "== creating $dir ($interpreter)"
        if ! "$interpreter" -m venv "$dir"; then
            echo "cannot create a virtual environment with $interpreter;" \
                 "bash scripts/install-system-deps.sh installs what Debian's python3 needs" >&2
            rm -rf "$dir"
            return 1
        fi
        "$dir/bin/python" -m pip install -q --upgrade pip
    fi
    if [ $# -gt 0 ]; then
        "$dir/bin/python" -m pip install -q "$@"
    fi
}

use_build_tools() {
    local dir
    dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)/build/venv-tools"
    make_venv "$dir" python3 "cmake>=3.21" ninja
    export PATH="$dir/bin:$PATH"
}
