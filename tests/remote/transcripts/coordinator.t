# Coordinator commands without workers: argument checks, unreachable workers
# and the commands that do nothing.

=== connect_to_workers refuses bad arguments and connects nothing
< connect_to_workers a 1 b
< connect_to_workers a
< connect_to_workers a 0
< connect_to_workers a 10001
< connect_to_workers a:70000 1
< connect_to_workers ::: 1
< connect_to_workers a:x 1
< connect_to_workers a nan
< ping
> ERROR: connect_to_workers incorrect or missing argument
> ERROR: connect_to_workers incorrect or missing argument
> ERROR: connect_to_workers incorrect or missing argument
> ERROR: connect_to_workers incorrect or missing argument
> ERROR: connect_to_workers incorrect or missing argument
> ERROR: connect_to_workers incorrect or missing argument
> ERROR: Invalid value
> ERROR: connect_to_workers incorrect or missing argument
> ping ok!

=== an unreachable worker is an error line; with -v the attempt is shown first
$ -v
< connect_to_workers 127.0.0.1:1 1
< ping
> [verbosity 1]
> [trying to connect to 127.0.0.1:1...]
> ERROR: connect_to_workers can't connect
> ping ok!

=== disconnect prints nothing, spawn only its ok line
< disconnect
< disconnect x
< spawn
< spawn a b
> ERROR: disconnect incorrect or missing argument
> spawn ok!
> spawn ok!

=== worker commands on an instance that is not a worker
< get_worker_strategy 0 0 -1 -1
< get_worker_data
< traverse_subgames 0 1
< traverse_subgames 0 2
< get_worker_ev 0 0 -1 -1
< init_worker 0
> get_worker_data ok!
> traverse_subgames ok!
> ERROR: traverse_subgames incorrect or missing argument
> ERROR: get_worker_ev not a worker
> ERROR: init_worker incorrect or missing argument
