// The model select of a generation page: the chosen option, the hand-typed id of the custom
// option, and the model they name; and putting a history record's parameters back into a form.

import { computed, ref, type Ref } from 'vue'
import { resolveModel } from '@/create/catalogue'

export function useModelChoice(options: ReadonlyArray<{ value: string }>, first: string = options[0]?.value ?? '') {
  const model = ref(first)
  const customModel = ref('')
  const modelId = computed(() => resolveModel(model.value, customModel.value))
  return { model, customModel, modelId }
}

/**
 * Puts a history record's parameters back: a text field takes any stored value (an empty one
 * too), a choice only a non-empty one. Fields the record lacks stay as they are.
 */
export function refillForm(params: unknown, form: { text?: Record<string, Ref<string>>; choice?: Record<string, Ref<string>> }): void {
  const p = (params ?? {}) as Record<string, unknown>
  for (const [k, field] of Object.entries(form.text ?? {})) if (p[k] != null) field.value = String(p[k])
  for (const [k, field] of Object.entries(form.choice ?? {})) if (p[k]) field.value = String(p[k])
}
