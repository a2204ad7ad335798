#version 450
// The coverage there, as a magnitude: blended with the destination colour it multiplies masks.

layout(location = 0) in vec2 vUV;

layout(location = 0) out vec4 fragCover;

layout(binding = 0) uniform sampler2D cover;

void main() {
  fragCover = vec4(abs(texture(cover, vUV).r), 0.0, 0.0, 0.0);
}
