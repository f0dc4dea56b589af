// Preset instructions of the product-image page, by function.

export interface Preset {
  label: string
  instruction: string
}

export const PRODUCT_PRESETS: Readonly<Record<string, readonly Preset[]>> = Object.freeze({
  description_edit: [
    { label: '纯白主图底', instruction: '将背景替换为纯白色电商主图背景，产品居中、边缘干净、柔和均匀打光，不改变产品本身的外观与文字' },
    { label: '原木质感场景', instruction: '将背景替换为原木桌面场景，浅色柔光从左上打入，带轻微自然投影，产品保持原样' },
    { label: '高级深色质感', instruction: '将背景替换为深灰渐变影棚背景，加入柔和的顶部轮廓光，营造高端质感，产品保持原样' },
    { label: '户外自然光', instruction: '将背景替换为户外自然光场景，浅绿植物虚化背景，阳光柔和，产品保持原样' },
    { label: '节日促销氛围', instruction: '为画面加入喜庆的节日促销氛围，暖红色背景与少量彩带装饰，产品保持原样、不遮挡' },
    { label: '去除杂物', instruction: '去除画面中除产品以外的杂物与干扰元素，保持背景干净整洁，产品保持原样' },
  ],
  description_edit_with_mask: [
    { label: '涂白处换纯白底', instruction: '将涂白区域替换为干净的纯白背景，与周围光影自然衔接' },
    { label: '涂白处补全产品', instruction: '将涂白区域按周围内容自然补全，保持材质与纹理一致' },
  ],
  stylization_all: [
    { label: '日系小清新', instruction: '转换为日系小清新插画风格，浅色调、柔和线条' },
    { label: '3D 立体质感', instruction: '转换为 3D 渲染风格，圆润立体、柔和高光' },
    { label: '简约扁平插画', instruction: '转换为简约扁平插画风格，纯色块、干净构图' },
    { label: '黑金高奢', instruction: '转换为黑金高奢风格，深色背景配金属光泽' },
  ],
  stylization_local: [
    { label: '只换背景风格', instruction: '仅将背景转换为水彩插画风格，产品主体保持实拍原样' },
    { label: '只做质感升级', instruction: '仅提升背景与光影的质感，产品主体保持原样' },
  ],
  expand: [
    { label: '补成主图留白', instruction: '向四周自然延展干净的浅色背景，产品保持居中' },
    { label: '补出场景空间', instruction: '向四周自然延展同风格的场景环境，光影连贯' },
  ],
  colorization: [
    { label: '按产品原色上色', instruction: '按真实产品的自然配色上色，色彩干净不过饱和' },
    { label: '指定主色调', instruction: '以品牌蓝为主色调上色，背景浅灰' },
  ],
  doodle: [
    { label: '产品实拍效果', instruction: '按线稿生成写实的产品实拍效果图，纯白背景、柔和影棚打光' },
    { label: '3D 效果图', instruction: '按线稿生成 3D 渲染效果图，材质细腻、光影真实' },
  ],
  control_cartoon_feature: [
    { label: '同形象新场景', instruction: '参考该卡通形象，生成它在阳光草地上开心奔跑的画面' },
    { label: '同形象拿产品', instruction: '参考该卡通形象，生成它手举产品做推荐的画面，背景干净' },
  ],
})

export function presetsOf(func: string): readonly Preset[] {
  return PRODUCT_PRESETS[func] ?? []
}
