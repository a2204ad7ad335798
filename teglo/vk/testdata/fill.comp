#version 450
// The compute stage of the layer's tests: each invocation writes its index times the push
// constant into the storage buffer at binding 0.
layout(local_size_x = 8) in;
layout(push_constant) uniform Push { uint factor; } push;
layout(binding = 0) buffer Out { uint values[]; } out_buf;

void main() {
  uint i = gl_GlobalInvocationID.x;
  out_buf.values[i] = i * push.factor;
}
