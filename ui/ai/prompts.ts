// What the chat panel sends for what the user typed: the two prompt modes ("#" and
// "explain:") and the template for "Explain with AI".

const FENCE = '```';

export const COMMAND_GENERATION_TEMPLATE = [
  'You are a Linux/Unix command expert. The user described what they want to do in plain English. Return ONLY the exact shell command inside a fenced code block (```bash ... ```). Do not include any explanation unless the user explicitly asks for one. Rules:',
  '- Prefer one-liners when possible',
  '- Use cross-distro compatible flags',
  '- If the command is destructive (rm -rf, dd, mkfs, etc.), add a WARNING comment above it',
  '- If you are unsure, provide the safest option',
  '',
  'User wants to: {command_description}',
].join('\n');

export const ERROR_ANALYSIS_TEMPLATE = [
  'You are a Linux/Unix systems expert. The user selected terminal output that may contain an error, warning, or unexpected behavior. Analyze it and provide:',
  '1. **One-line summary** of what happened',
  '2. **Root cause** — why this occurred',
  '3. **Fix** — exact commands to resolve it (in fenced code blocks)',
  '4. **Other possible causes** — ranked by likelihood',
  '',
  'Terminal output:',
  FENCE,
  '{terminal_output}',
  FENCE,
].join('\n');

export const COMMAND_EXPLANATION_TEMPLATE = [
  'You are a Linux/Unix command expert. Break down this command in detail:',
  '- **Command**: name and purpose',
  '- **Flags**: explain each flag/option individually',
  '- **Arguments**: what each argument means',
  '- **Pipes & Redirections**: explain each stage if present',
  '- **Equivalent verbose form**: show the long-form flags if available',
  '- **Risk level**: Safe / Caution / Dangerous',
  '',
  'Command to explain:',
  FENCE,
  '{command}',
  FENCE,
].join('\n');

/** Appended to an answer that the user cut short. */
export const STOPPED_SUFFIX = '\n\n*(generation stopped)*';

export const MAX_INPUT_CHARS = 50000;
export const INPUT_TOO_LONG = 'Message too long (max 50,000 characters).';

export const EXPLAIN_NOTICE =
  'Explaining selected terminal text — the selection is sent to your AI provider regardless of the Context toggle.';

const EXPLAIN_PREFIX = 'explain:';

/**
 * The template with its placeholder's first occurrence replaced by the text, taken literally:
 * a replacement string would read "$&" or "$1" in a command as a back-reference.
 */
export function fillTemplate(template: string, placeholder: string, text: string): string {
  const at = template.indexOf(placeholder);
  if (at < 0) throw new Error(`template has no placeholder ${placeholder}`);
  return template.slice(0, at) + text + template.slice(at + placeholder.length);
}

export interface ChatPrompt {
  /** The text of the user's bubble. */
  shown: string;
  /** The text sent to the back end. */
  prompt: string;
}

/** The prompt for a trimmed, non-empty input. A mode prefix with nothing after it is sent as typed. */
export function buildPrompt(input: string): ChatPrompt {
  if (input.startsWith('#')) {
    const description = input.slice(1).trim();
    if (description !== '') {
      return {
        shown: `Generate command: ${description}`,
        prompt: fillTemplate(COMMAND_GENERATION_TEMPLATE, '{command_description}', description),
      };
    }
  } else if (input.slice(0, EXPLAIN_PREFIX.length).toLowerCase() === EXPLAIN_PREFIX) {
    const command = input.slice(EXPLAIN_PREFIX.length).trim();
    if (command !== '') {
      return { shown: `Explain: ${command}`, prompt: fillTemplate(COMMAND_EXPLANATION_TEMPLATE, '{command}', command) };
    }
  }
  return { shown: input, prompt: input };
}

export function explainPrompt(selectedText: string): string {
  return fillTemplate(ERROR_ANALYSIS_TEMPLATE, '{terminal_output}', selectedText);
}
