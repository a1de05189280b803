#include "engine/frame_writer.h"

#include "common/protocol/frames.h"

namespace kalo::engine {

void FrameWriter::writeStateFrame(std::string_view state) { sink_(protocol::stateFrame(state)); }

void FrameWriter::writeErrorFrame(std::string_view reason) { sink_(protocol::errorFrame(reason)); }

void FrameWriter::writeTrafficFrame(const protocol::TrafficFrame& frame) { sink_(protocol::trafficFrameLine(frame)); }

}  // namespace kalo::engine
