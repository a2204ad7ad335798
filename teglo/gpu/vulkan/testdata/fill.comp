#version 450
// The compute stage of the back-end's tests: invocation i writes 3i + 1 into the storage buffer
// and colours pixel (i mod 8, i div 8) of the storage image with (8i, 255 − 8i, 0, 255).
layout(local_size_x = 8) in;
layout(binding = 0) buffer Out { uint values[]; } out_buf;
layout(binding = 1, rgba8) uniform writeonly image2D img;

void main() {
  uint i = gl_GlobalInvocationID.x;
  out_buf.values[i] = 3u * i + 1u;
  imageStore(img, ivec2(int(i % 8u), int(i / 8u)), vec4(float(8u * i) / 255.0, float(255u - 8u * i) / 255.0, 0.0, 1.0));
}
