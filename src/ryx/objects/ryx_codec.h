#pragma once

// The wire forms of the protocol's objects: the type codes, the big-endian writer
// and reader, the object writers and readers, serialisation into buffer chains and
// the parse-and-dispatch step of received bodies.
#include "ryx/objects/big_endian_reader.h"
#include "ryx/objects/big_endian_writer.h"
#include "ryx/objects/ryx_dispatcher.h"
#include "ryx/objects/ryx_object_reader.h"
#include "ryx/objects/ryx_object_types.h"
#include "ryx/objects/ryx_object_writer.h"
#include "ryx/objects/ryx_serializer.h"
#include "ryx/objects/sample_header_conversion.h"
