"""What the hostile test servers (hostile_env_server.py, hostile_model_server.py)
share: their service on 127.0.0.1, announced as "LISTENING <port>" and served
until `stop` is set (at most 120 s)."""
from concurrent import futures

import grpc


def serve(service, pb, stop, unary, join, options=()):
    """Serves `service` with the unary methods `unary` (name -> function; the
    messages are pb.<name>Request and pb.<name>Response) and `join`, a Join
    stream whose answers are the bytes it yields."""
    methods = {
        name: grpc.unary_unary_rpc_method_handler(
            fn,
            request_deserializer=getattr(pb, f"{name}Request").FromString,
            response_serializer=getattr(pb, f"{name}Response").SerializeToString,
        )
        for name, fn in unary.items()
    }
    methods["Join"] = grpc.stream_stream_rpc_method_handler(
        join, request_deserializer=pb.JoinRequest.FromString, response_serializer=lambda b: b
    )
    server = grpc.server(futures.ThreadPoolExecutor(max_workers=32), options=list(options))
    server.add_generic_rpc_handlers((grpc.method_handlers_generic_handler(service, methods),))
    port = server.add_insecure_port("127.0.0.1:0")
    server.start()
    print("LISTENING", port, flush=True)
    stop.wait(120)
    server.stop(grace=0.5).wait()
