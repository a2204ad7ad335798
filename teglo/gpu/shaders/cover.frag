#version 450
// A cover's material (MATERIAL as in blit.frag, without opacity) masked by the coverage the
// stencil pass accumulated: its red channel, taken as a magnitude and capped at 1.

layout(location = 0) in vec2 vUV;
layout(location = 1) in vec2 vCoverUV;

layout(location = 0) out vec4 fragColor;

layout(binding = 1) uniform sampler2D cover;

#if MATERIAL == 0
layout(push_constant) uniform FragUniforms {
  layout(offset = 112) vec4 color;
} _frag;
#elif MATERIAL == 1
layout(push_constant) uniform FragUniforms {
  layout(offset = 96) vec4 color1;
  vec4 color2;
} _frag;
#else
layout(binding = 0) uniform sampler2D tex;
#endif

void main() {
#if MATERIAL == 0
  vec4 c = _frag.color;
#elif MATERIAL == 1
  vec4 c = mix(_frag.color1, _frag.color2, clamp(vUV.x, 0.0, 1.0));
#else
  vec4 c = texture(tex, vUV);
#endif
  fragColor = c * min(abs(texture(cover, vCoverUV).r), 1.0);
}
