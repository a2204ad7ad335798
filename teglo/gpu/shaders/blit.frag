#version 450
// A blit's material, by MATERIAL: 0 a colour, 1 a linear gradient along the texture
// coordinate's x, 2 a texture; each times the opacity.

layout(location = 0) in vec2 vUV;
layout(location = 1) in float vOpacity;

layout(location = 0) out vec4 fragColor;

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
  fragColor = _frag.color * vOpacity;
#elif MATERIAL == 1
  fragColor = mix(_frag.color1, _frag.color2, clamp(vUV.x, 0.0, 1.0)) * vOpacity;
#else
  fragColor = texture(tex, vUV) * vOpacity;
#endif
}
