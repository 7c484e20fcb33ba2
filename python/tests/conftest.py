import os
import pathlib

import pytest

DATA = pathlib.Path(os.environ["RAVLO_TEST_DATA"])


@pytest.fixture(scope="session")
def expected():
    """The samples' results as tests/data/expected.txt gives them."""
    results = {}
    for line in (DATA / "expected.txt").read_text().splitlines():
        if line and not line.startswith("#"):
            name, result = line.split()
            results[DATA / "samples" / name] = int(result)
    assert results
    return results


@pytest.fixture(scope="session")
def pulldown_sample(expected):
    """A sample whose result is 1: repeated fields."""
    return next(path for path, result in expected.items() if result == 1)
