export function silentWav(ms?: number): Uint8Array
export const TRANSCRIPTION_FIXTURE: { transcripts: Array<{ text: string }>; [field: string]: unknown }
export const fileRoutes: unknown[]
