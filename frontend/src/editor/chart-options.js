// Chart blocks (```echarts) hold an ECharts option object written as a
// JavaScript object literal. The editor turns a block into a chart by
// evaluating its text as script, which would let a document run code in the
// page. Before rendering, each block's text is read here as plain data (an
// object literal without code: objects, arrays, strings, numbers, true, false,
// null, comments, unquoted keys, trailing commas) and replaced by its JSON
// text, which evaluates to the same data and nothing else. A block that holds
// anything else (functions, expressions, calls) is shown as a code block.

const IDENT_START = /[A-Za-z_$]/
const IDENT_PART = /[A-Za-z0-9_$]/
const WORDS = { true: true, false: false, null: null, Infinity: Infinity, NaN: NaN }

class LiteralParser {
  constructor(text) {
    this.text = text
    this.pos = 0
  }

  fail(what) {
    throw new SyntaxError(`${what} at offset ${this.pos}`)
  }

  skipSpace() {
    const t = this.text
    for (;;) {
      const c = t[this.pos]
      if (c === ' ' || c === '\t' || c === '\n' || c === '\r' || c === '\ufeff' || c === '\u00a0') {
        this.pos++
      } else if (c === '/' && t[this.pos + 1] === '/') {
        while (this.pos < t.length && t[this.pos] !== '\n') this.pos++
      } else if (c === '/' && t[this.pos + 1] === '*') {
        const end = t.indexOf('*/', this.pos + 2)
        if (end < 0) this.fail('unterminated comment')
        this.pos = end + 2
      } else {
        return
      }
    }
  }

  parseDocument() {
    this.skipSpace()
    const value = this.parseValue()
    this.skipSpace()
    if (this.text[this.pos] === ';') {
      this.pos++
      this.skipSpace()
    }
    if (this.pos !== this.text.length) this.fail('unexpected text')
    return value
  }

  parseValue() {
    this.skipSpace()
    const c = this.text[this.pos]
    if (c === '{') return this.parseObject()
    if (c === '[') return this.parseArray()
    if (c === '"' || c === "'") return this.parseString()
    if (c === '-' || c === '+' || c === '.' || (c >= '0' && c <= '9')) return this.parseNumber()
    if (c !== undefined && IDENT_START.test(c)) {
      const word = this.parseIdentifier()
      if (Object.hasOwn(WORDS, word)) return WORDS[word]
      this.fail(`'${word}' is not a data value`)
    }
    this.fail('value expected')
  }

  parseObject() {
    const result = {}
    this.pos++ // {
    for (;;) {
      this.skipSpace()
      if (this.text[this.pos] === '}') {
        this.pos++
        return result
      }
      const key = this.parseKey()
      this.skipSpace()
      if (this.text[this.pos] !== ':') this.fail("':' expected")
      this.pos++
      const value = this.parseValue()
      // An own "__proto__" member would turn into a prototype change when the
      // JSON text is evaluated as a literal; it carries no chart setting.
      if (key !== '__proto__') result[key] = value
      this.skipSpace()
      const sep = this.text[this.pos]
      if (sep === ',') this.pos++
      else if (sep !== '}') this.fail("',' or '}' expected")
    }
  }

  parseKey() {
    const c = this.text[this.pos]
    if (c === '"' || c === "'") return this.parseString()
    if (c >= '0' && c <= '9') return String(this.parseNumber())
    if (c !== undefined && IDENT_START.test(c)) return this.parseIdentifier()
    this.fail('member name expected')
  }

  parseArray() {
    const result = []
    this.pos++ // [
    for (;;) {
      this.skipSpace()
      if (this.text[this.pos] === ']') {
        this.pos++
        return result
      }
      result.push(this.parseValue())
      this.skipSpace()
      const sep = this.text[this.pos]
      if (sep === ',') this.pos++
      else if (sep !== ']') this.fail("',' or ']' expected")
    }
  }

  parseIdentifier() {
    const start = this.pos
    while (this.pos < this.text.length && IDENT_PART.test(this.text[this.pos])) this.pos++
    return this.text.slice(start, this.pos)
  }

  parseNumber() {
    const rest = this.text.slice(this.pos)
    const m = /^[+-]?(?:0[xX][0-9a-fA-F]+|Infinity|(?:\d+\.?\d*|\.\d+)(?:[eE][+-]?\d+)?)/.exec(rest)
    if (!m) this.fail('number expected')
    this.pos += m[0].length
    const sign = m[0][0] === '-' ? -1 : 1
    const body = m[0].replace(/^[+-]/, '')
    if (body === 'Infinity') return sign * Infinity
    return sign * Number(body)
  }

  parseString() {
    const quote = this.text[this.pos++]
    let out = ''
    for (;;) {
      const c = this.text[this.pos++]
      if (c === undefined || c === '\n' || c === '\r') this.fail('unterminated string')
      if (c === quote) return out
      if (c !== '\\') {
        out += c
        continue
      }
      const e = this.text[this.pos++]
      const simple = { n: '\n', t: '\t', r: '\r', b: '\b', f: '\f', v: '\v', 0: '\0' }
      if (Object.hasOwn(simple, e)) out += simple[e]
      else if (e === 'u' || e === 'x') {
        const len = e === 'u' ? 4 : 2
        const hex = this.text.slice(this.pos, this.pos + len)
        if (!new RegExp(`^[0-9a-fA-F]{${len}}$`).test(hex)) this.fail('bad escape')
        out += String.fromCharCode(parseInt(hex, 16))
        this.pos += len
      } else if (e === '\r' || e === '\n') {
        if (e === '\r' && this.text[this.pos] === '\n') this.pos++
      } else if (e === undefined) this.fail('unterminated string')
      else out += e
    }
  }
}

/**
 * Reads `text` as an object literal of plain data. Returns the value; throws a
 * SyntaxError when the text holds anything but data.
 */
export function parseChartOptions(text) {
  return new LiteralParser(text).parseDocument()
}

/**
 * markdown-it plugin: rewrites every ```echarts fence to the JSON text of its
 * data, or, when the block is not plain data, turns it into a JavaScript code
 * block so that it is shown, never run.
 */
export function chartOptionsPlugin(md) {
  md.core.ruler.push('kivo-chart-options', (state) => {
    for (const token of state.tokens) {
      if (token.type !== 'fence' || token.info !== 'echarts') continue
      try {
        token.content = JSON.stringify(parseChartOptions(token.content)) + '\n'
      } catch {
        token.info = 'javascript'
      }
    }
  })
}
