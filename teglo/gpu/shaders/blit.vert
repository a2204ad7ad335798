#version 450
// A blit: the shared quad placed in clip space, with the material's texture coordinates.

layout(push_constant) uniform VertUniforms {
  vec4 transform;      // scale x, scale y, offset x, offset y of the quad in clip space
  vec4 uvTransformR1;  // the material's texture-coordinate transform: sx, hx, ox
  vec4 uvTransformR2;  // hy, sy, oy
  float opacity;
  float fbo;  // 1 when drawing into a framebuffer texture, 0 into the frame's output
} _vert;

layout(location = 0) in vec2 pos;
layout(location = 1) in vec2 uv;

layout(location = 0) out vec2 vUV;
layout(location = 1) out float vOpacity;

void main() {
  vec2 p = pos * _vert.transform.xy + _vert.transform.zw;
#ifdef GL_ORIENTATION
  // GL's default framebuffer counts rows from the bottom: the output is drawn flipped so that
  // pixel row 0 shows at the top of the window. Vulkan's origin is the top; its build leaves this out.
  if (_vert.fbo == 0.0) {
    p.y = -p.y;
  }
#endif
  vec3 uv1 = vec3(uv, 1.0);
  vUV = vec2(dot(_vert.uvTransformR1.xyz, uv1), dot(_vert.uvTransformR2.xyz, uv1));
  vOpacity = _vert.opacity;
  gl_Position = vec4(p, 0.0, 1.0);
}
