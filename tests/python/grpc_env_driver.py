"""A grpcio client of tovrel.env.v1.EnvService, driven over its standard
input and output (one JSON object per line each way), so that the tests can
talk to an environment server from a process of its own. Connected with
service "model", it speaks tovrel.model.v1.ModelService instead (its
handshake, Join and shutdown), when STUBS_DIR holds that package's stubs.

Started as: python grpc_env_driver.py STUBS_DIR. Messages travel in protobuf's
JSON mapping (bytes as base64), with the proto field names.
"""
import base64
import json
import queue
import sys
import threading
import time

sys.path.insert(0, sys.argv[1])

import grpc  # noqa: E402
from google.protobuf import json_format  # noqa: E402

from tovrel.core.v1 import core_pb2  # noqa: E402
from tovrel.env.v1 import env_pb2, env_pb2_grpc  # noqa: E402


def to_dict(msg):
    return json_format.MessageToDict(msg, preserving_proto_field_name=True)


class Driver:
    def __init__(self):
        self.channel = None
        self.stub = None
        self.pb = env_pb2
        self.requests = None
        self.responses = None
        self.stream_error = None
        self.pump = None
        self.call = None

    def connect(self, target, service="env"):
        self.channel = grpc.insecure_channel(target)
        grpc.channel_ready_future(self.channel).result(timeout=30)
        if service == "model":
            from tovrel.model.v1 import model_pb2, model_pb2_grpc

            self.pb, self.stub = model_pb2, model_pb2_grpc.ModelServiceStub(self.channel)
        else:
            self.pb, self.stub = env_pb2, env_pb2_grpc.EnvServiceStub(self.channel)
        return {}

    def handshake(self, generation="tovrel-wire-v1"):
        req = self.pb.HandshakeRequest(
            base=core_pb2.HandshakeRequest(
                protocol_generation=generation,
                peer_info=core_pb2.PeerInfo(component="grpcio-test", package_version="0"),
                supported_workflow_editions=["2026.06-0.1.0-rc.10"],
            )
        )
        return to_dict(self.stub.Handshake(req, timeout=30))

    def join(self):
        self.requests = queue.Queue()
        self.responses = queue.Queue()
        self.stream_error = None

        def gen():
            while True:
                item = self.requests.get()
                if item is None:
                    return
                yield item

        call = self.stub.Join(gen())
        self.call = call

        def pump():
            try:
                for answer in call:
                    self.responses.put(answer)
            except grpc.RpcError as e:
                self.stream_error = [e.code().name, e.details()]
            self.responses.put(None)

        self.pump = threading.Thread(target=pump, daemon=True)
        self.pump.start()
        return {}

    def send(self, request, timeout=60):
        msg = json_format.ParseDict(request, self.pb.JoinRequest())
        t0 = time.perf_counter()
        self.requests.put(msg)
        answer = self.responses.get(timeout=timeout)
        elapsed = time.perf_counter() - t0
        if answer is None:
            return {"stream_error": self.stream_error}
        out = to_dict(answer)
        out["_elapsed"] = elapsed
        return out

    def send_all(self, requests, timeout=60):
        """Sends `requests` back to back, then reads as many answers (in the
        order they come)."""
        for request in requests:
            self.requests.put(json_format.ParseDict(request, self.pb.JoinRequest()))
        answers = []
        for _ in requests:
            answer = self.responses.get(timeout=timeout)
            if answer is None:
                return {"answers": answers, "stream_error": self.stream_error}
            answers.append(to_dict(answer))
        return {"answers": answers}

    def post(self, requests):
        """Sends `requests` without waiting for their answers."""
        for request in requests:
            self.requests.put(json_format.ParseDict(request, self.pb.JoinRequest()))
        return {}

    def cancel(self):
        """Cancels the Join call, as a client that goes away does."""
        self.call.cancel()
        self.requests.put(None)
        self.pump.join(timeout=60)
        return {"stream_error": self.stream_error}

    def raw_join(self, payloads, timeout=30):
        """A Join of raw request bytes (base64 `payloads`, which need not
        decode): the answers (as JoinResponse dicts) and how the stream ended."""
        join = self.channel.stream_stream(
            "/tovrel.env.v1.EnvService/Join",
            request_serializer=lambda b: b,
            response_deserializer=env_pb2.JoinResponse.FromString,
        )
        answers, status = [], None
        try:
            for answer in join(iter(base64.b64decode(p) for p in payloads), timeout=timeout):
                answers.append(to_dict(answer))
        except grpc.RpcError as e:
            status = [e.code().name, e.details()]
        return {"answers": answers, "status": status}

    def leave(self):
        self.requests.put(None)
        self.pump.join(timeout=60)
        return {"stream_error": self.stream_error}

    def shutdown(self, reason=""):
        r = self.stub.Shutdown(self.pb.ShutdownRequest(base=core_pb2.ShutdownRequest(reason=reason)), timeout=30)
        return to_dict(r)


def main():
    driver = Driver()
    for line in sys.stdin:
        cmd = json.loads(line)
        op = cmd.pop("op")
        if op == "exit":
            break
        try:
            result = {"ok": getattr(driver, op)(**cmd)}
        except grpc.RpcError as e:
            result = {"rpc_error": [e.code().name, e.details()]}
        except Exception as e:  # reported to the test
            result = {"exception": f"{type(e).__name__}: {e}"}
        sys.stdout.write(json.dumps(result) + "\n")
        sys.stdout.flush()


if __name__ == "__main__":
    main()
