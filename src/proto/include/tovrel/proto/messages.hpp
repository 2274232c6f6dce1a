#pragma once
// The generated messages and services of the four tovrel packages
// (namespaces tovrel::spaces::v1, tovrel::core::v1, tovrel::env::v1,
// tovrel::model::v1) and of grpc.health.v1.
#include "tovrel/core/v1/core.pb.h"
#include "tovrel/env/v1/env.grpc.pb.h"
#include "tovrel/env/v1/env.pb.h"
#include "tovrel/model/v1/model.grpc.pb.h"
#include "tovrel/model/v1/model.pb.h"
#include "tovrel/spaces/v1/spaces.pb.h"

#include "grpc/health/v1/health.grpc.pb.h"
#include "grpc/health/v1/health.pb.h"
