"""An embedding host that initialises Python, finalises it and initialises it again.

The host is a small C program built against the interpreter's shared library. In each of
its interpreter lifetimes, importing trelvo gives a working module.
"""

import os
import pathlib
import shutil
import subprocess
import sys
import sysconfig
import textwrap

import pytest

import trelvo

HOST = r"""
#include <Python.h>

static const char *program =
    "import trelvo.glimro as glimro, trelvo.rest as rest\n"
    "assert glimro.request_with_retry is rest.request_with_retry\n"
    "assert rest.create_session().adapters['https://'].max_retries.total == 4\n"
    "glimro.request_with_retry = lambda *args, **kwargs: {'data': [{'id': '1784'}]}\n"
    "assert glimro.hashtag_search('coffee', 1, 'token') == [['1784', 'coffee']]\n"
    "print('lifetime', LIFETIME, 'works', flush=True)\n";

int main(void) {
    for (int lifetime = 1; lifetime <= 3; ++lifetime) {
        Py_Initialize();
        PyObject *main_dict = PyModule_GetDict(PyImport_AddModule("__main__"));
        PyObject *number = PyLong_FromLong(lifetime);
        PyDict_SetItemString(main_dict, "LIFETIME", number);
        Py_DECREF(number);
        int failed = PyRun_SimpleString(program);
        if (Py_FinalizeEx() < 0 || failed) return lifetime;
    }
    return 0;
}
"""


def compiler():
    return shutil.which(os.environ.get("CC", "cc")) or shutil.which("gcc") or shutil.which("clang")


@pytest.mark.skipif(not sysconfig.get_config_var("Py_ENABLE_SHARED"),
                    reason="this interpreter has no shared library to build an embedding host against")
@pytest.mark.skipif(not compiler(), reason="no C compiler to build the embedding host")
def test_trelvo_works_again_after_the_interpreter_is_initialised_again(tmp_path):
    source = tmp_path / "host.c"
    source.write_text(HOST)
    libdir = sysconfig.get_config_var("LIBDIR")
    version = sysconfig.get_config_var("LDVERSION")
    subprocess.run([compiler(), str(source), "-o", str(tmp_path / "host"), "-I" + sysconfig.get_paths()["include"],
                    "-L" + libdir, f"-lpython{version}", f"-Wl,-rpath,{libdir}"], check=True, capture_output=True)
    site_packages = pathlib.Path(trelvo.__file__).resolve().parent.parent
    env = dict(os.environ, PYTHONHOME=sys.base_prefix, PYTHONPATH=str(site_packages))
    result = subprocess.run([str(tmp_path / "host")], capture_output=True, text=True, env=env, timeout=120)
    assert (result.returncode, result.stderr) == (0, "")
    assert result.stdout == textwrap.dedent("""\
        lifetime 1 works
        lifetime 2 works
        lifetime 3 works
    """)
