"""ravlo.check mapped over paths with dask.distributed, as the recipe in the
documentation does it, against the serial results."""

import dask.bag
from dask.distributed import Client, LocalCluster

import ravlo


def test_local_cluster_equals_serial(expected):
    paths = [str(path) for path in expected] * 50
    serial = [ravlo.check(path) for path in paths]
    with LocalCluster(processes=True, threads_per_worker=1, n_workers=4, dashboard_address=None) as cluster, \
            Client(cluster) as client:
        # One task per file.
        assert client.gather(client.map(ravlo.check, paths, pure=False)) == serial
        # Tasks of many files each, which is what an archive wants.
        bag = dask.bag.from_sequence(paths, partition_size=100).map(ravlo.check)
        assert bag.compute() == serial
        # Each worker process loaded its own library.
        assert len(set(client.run(ravlo.library_path).values())) == 1
        assert len(client.run(ravlo.library_path)) == 4
