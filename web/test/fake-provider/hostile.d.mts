// Types of the fake provider's hostile answers for TypeScript tests.
import type { JobStep } from './server.d.mts'

export function hostileJobs(link: string): { video: JobStep[]; images: JobStep[]; failed: JobStep[] }
export function hostileTranscript(): { transcripts: unknown[] }
