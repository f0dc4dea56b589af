// The hand-over of a transcript from the video-to-text page to the titles page: one session
// storage entry, read once and removed.

export const TITLE_SEED_KEY = 'vt_tt_seed'

export function putTitleSeed(text: string): void {
  try {
    sessionStorage.setItem(TITLE_SEED_KEY, text)
  } catch {
    /* storage unavailable: the titles page opens empty */
  }
}

/** The handed-over text, removed from storage; null when there is none. */
export function takeTitleSeed(): string | null {
  try {
    const text = sessionStorage.getItem(TITLE_SEED_KEY)
    if (text === null) return null
    sessionStorage.removeItem(TITLE_SEED_KEY)
    return text
  } catch {
    return null
  }
}

/** The system prompt of the titles page. */
export const TITLES_PROMPT = [
  '你是资深短视频运营。根据用户提供的口播文案或主题，产出内容，严格按下面格式输出，不要任何多余解释：',
  '【爆款标题】',
  '1. （不超过20字，带钩子）',
  '2. ',
  '3. ',
  '【话题标签】',
  '#标签1 #标签2 #标签3 #标签4 #标签5 #标签6 #标签7 #标签8',
].join('\n')
