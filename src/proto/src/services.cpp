#include "tovrel/proto/services.hpp"

#include <grpc/compression.h>
#include <grpcpp/server_builder.h>
#include <grpcpp/support/channel_arguments.h>

namespace tovrel::proto {

void apply_service_settings(::grpc::ServerBuilder& builder, int max_message_bytes) {
  builder.SetMaxReceiveMessageSize(max_message_bytes);
  builder.SetMaxSendMessageSize(max_message_bytes);
  // Only "identity": no message compression is built into the system.
  builder.AddChannelArgument(GRPC_COMPRESSION_CHANNEL_ENABLED_ALGORITHMS_BITSET,
                             1 << GRPC_COMPRESS_NONE);
  builder.SetDefaultCompressionAlgorithm(GRPC_COMPRESS_NONE);
  // Should gRPC ever bind a port itself, a second server must not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
}

void apply_channel_settings(::grpc::ChannelArguments& args, int max_message_bytes) {
  args.SetMaxReceiveMessageSize(max_message_bytes);
  args.SetMaxSendMessageSize(max_message_bytes);
}

}  // namespace tovrel::proto
