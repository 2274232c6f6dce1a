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


def abort(context, code, message):
    """Fails the call with the status `code` (its name) and `message`; the
    message's lone surrogates (as "surrogateescape" decodes bytes that are no
    UTF-8, and as JSON carries them) go out as those bytes."""
    context.abort(getattr(grpc.StatusCode, code), message.encode("utf-8", "surrogateescape"))


def fields_of(message):
    """The fields of `message` as the clients count them: every field at
    every level, and every element of a packed repeated number."""
    count = 0
    for field, value in message.ListFields():
        if field.message_type is not None and field.message_type.GetOptions().map_entry:
            count += sum(3 + fields_of(value[k]) if field.message_type.fields_by_name["value"].message_type
                         else 3 for k in value)  # the entry, its key and its value
        elif field.message_type is not None:
            values = value if field.is_repeated else [value]
            count += sum(1 + fields_of(v) for v in values)
        elif field.is_repeated and field.is_packed:
            count += 1 + len(value)  # the run and its elements
        elif field.is_repeated:
            count += len(value)
        else:
            count += 1
    return count


def pad_past_bound(message, add, margin, extra=0):
    """Calls `add` (which adds an empty element of two bytes, and one field, to
    `message`) until `message` holds `margin` fields more than the clients'
    bound for its size (2^20, one per 8 bytes, and `extra`); a negative margin
    stays within it."""
    base = fields_of(message)
    added = []

    def past():
        return base + len(added) - (2**20 + message.ByteSize() // 8 + extra)

    for _ in range(max(0, (margin - past()) * 4 // 3)):
        added.append(add())
    while past() < margin:
        added.append(add())
