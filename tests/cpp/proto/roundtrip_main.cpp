// tovrel_proto_roundtrip MESSAGE_FULL_NAME < wire > wire
// Decodes one message of the tovrel schema from standard input with the C++
// decoder and writes it back with the C++ encoder. Exit status 2: unknown
// message name; 3: the input does not decode.
#include <cstdio>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>

#include "tovrel/proto/pb.hpp"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: tovrel_proto_roundtrip MESSAGE_FULL_NAME < in > out\n";
    return 1;
  }
  // Keep every generated file linked in.
  (void)tovrel::pb::spaces::SpaceSpec::descriptor();
  (void)tovrel::pb::core::PeerInfo::descriptor();
  (void)tovrel::pb::env::JoinRequest::descriptor();
  (void)tovrel::pb::model::JoinRequest::descriptor();
  (void)tovrel::pb::health::HealthCheckRequest::descriptor();

  const auto* d =
      google::protobuf::DescriptorPool::generated_pool()->FindMessageTypeByName(argv[1]);
  if (d == nullptr) {
    std::cerr << "unknown message " << argv[1] << "\n";
    return 2;
  }
  std::unique_ptr<google::protobuf::Message> m(
      google::protobuf::MessageFactory::generated_factory()->GetPrototype(d)->New());
  std::freopen(nullptr, "rb", stdin);
  std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  if (!m->ParseFromString(input)) {
    std::cerr << "failed to decode " << argv[1] << "\n";
    return 3;
  }
  std::string out = m->SerializeAsString();
  std::fwrite(out.data(), 1, out.size(), stdout);
  return 0;
}
