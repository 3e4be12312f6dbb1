# Shared by the set-up commands (sourced, not run): find Python 3.13 and prepare .venv.

# Prints the path of a Python 3.13 interpreter with venv, or fails saying how to get one.
find_python313() {
    local candidates=() candidate root
    [ -n "${TRELVO_PYTHON:-}" ] && candidates+=("$TRELVO_PYTHON")
    candidates+=(python3.13)
    if command -v pyenv >/dev/null 2>&1 && root=$(pyenv root 2>/dev/null); then
        candidates+=("$root"/versions/3.13*/bin/python3.13)
    fi
    candidates+=("$HOME"/.pyenv/versions/3.13*/bin/python3.13 /usr/local/bin/python3.13 /usr/bin/python3.13)
    for candidate in "${candidates[@]}"; do
        if "$candidate" -c 'import sys, venv; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
            "$candidate" -c 'import sys; print(sys.executable)'
            return 0
        fi
    done
    echo "error: no Python 3.13 found; install one (for example 'pyenv install 3.13') or set TRELVO_PYTHON" >&2
    return 1
}

# A digest of what the installed package is built from: its sources and build settings.
source_digest() {
    {
        echo "${TRELVO_WERROR:-OFF}"
        find pyproject.toml CMakeLists.txt src native interp -type f ! -name '*.pyc' -print0 |
            LC_ALL=C sort -z | xargs -0 sha256sum
    } | sha256sum | cut -d' ' -f1
}

# Makes .venv with Python 3.13 (if it is not there yet) and installs the project into it,
# with the extras named in $1 (for example "[test]"), unless that install is there already
# from the same sources and settings. TRELVO_WERROR=ON makes compiler warnings errors.
prepare_venv() {
    local extras=${1:-} python digest
    if ! .venv/bin/python -c 'import sys; sys.exit(sys.version_info[:2] != (3, 13))' >/dev/null 2>&1; then
        python=$(find_python313)
        echo "Making .venv with $python"
        rm -rf .venv
        "$python" -m venv .venv
    fi
    digest=$(source_digest)
    if [ "$(cat ".venv/.trelvo-installed$extras" 2>/dev/null)" = "$digest" ]; then
        echo "trelvo$extras in .venv is up to date"
        return 0
    fi
    rm -f .venv/.trelvo-installed*  # whatever it was built from, it is replaced now
    .venv/bin/python -m pip install --quiet --disable-pip-version-check --upgrade pip
    echo "Building and installing trelvo$extras into .venv"
    .venv/bin/python -m pip install --quiet --disable-pip-version-check ".$extras" \
        --config-settings=cmake.define.TRELVO_WERROR="${TRELVO_WERROR:-OFF}"
    echo "$digest" > ".venv/.trelvo-installed$extras"
    [ -z "$extras" ] || echo "$digest" > .venv/.trelvo-installed  # the extras come with the package
}
